// The pairwise drivers, plain and with snapshots, and the six intakes in front of them.
#include "api/rf.hpp"

#include <type_traits>
#include <utility>

#include "api/args.hpp"
#include "api/convert.hpp"
#include "api/errors.hpp"
#include "api/input.hpp"
#include "api/progress.hpp"
#include "distances/entries.hpp"
#include "snapshot/export.hpp"
#include "support/zeroed.hpp"

namespace kestrova::api {

namespace {

SnapshotRequest request_of(PairwiseArguments& arguments) {
  SnapshotRequest request;
  request.newick_iter = std::move(arguments.newick_iter);
  request.translate_maps = arguments.translate_maps;
  request.map_indices = arguments.map_indices;
  request.rooted = arguments.rooted;
  return request;
}

void validate(const PairwiseArguments& arguments) {
  validate_pairwise_inputs(arguments.names.size(), arguments.map_indices,
                           arguments.translate_maps.size());
}

// The plain weighted calls return a list of floats, which cannot take the computation's cells in
// place: the matrix is computed into a native buffer and its values are written into the floats
// afterwards. Every float is made before the computation with the rest of the result, and the
// buffer after them (a side whose n * n floats exist is within the buffer's size limit), so a
// result that does not fit in memory fails with MemoryError before anything is computed.
PyRef run_weighted_pairwise(std::vector<std::string> names, SnapshotRequest request,
                            PyRef progress, OwningMetric metric) {
  Snapshot snapshot = load_snapshot(std::move(request), /*keep_lengths=*/true,
                                    /*keep_clades=*/false);
  const std::uint64_t n = snapshot.trees.size();
  const ResultFloats distances = new_result_floats(n * n);
  PyRef tree_names = new_string_list(std::move(names));
  PyRef result = new_result_tuple({tree_names.get(), distances.list.get()});
  ZeroedArray<double> matrix = zeroed_matrix<double>(n);
  const std::span<double> cells = matrix.span();
  run_with_progress(std::move(progress), pair_count(n),
                    [&snapshot, metric, cells](PairCounter& counter) {
                      metric(std::move(snapshot), counter, cells);
                    });
  distances.set_values(cells);
  return hand_over(std::move(result));
}

// The calls with snapshots: the matrix is computed into its bytes, the exports are built into
// theirs afterwards (with the lock held), and no buffer is copied.
template <class Cell, class Compute>
PyRef snapshot_pairwise(std::vector<std::string> names, const Snapshot& snapshot, PyRef progress,
                        bool branch_lengths, Compute&& compute) {
  const std::uint64_t n = snapshot.trees.size();
  ResultBytes matrix = new_matrix_bytes(n, sizeof(Cell));
  ResultBytes columns = new_result_bytes(branch_lengths ? branch_length_bytes_size(snapshot)
                                                        : presence_bytes_size(snapshot));
  ResultBytes clades = new_result_bytes(bipartition_clade_bytes_size(snapshot));
  PyRef tree_names = new_string_list(std::move(names));
  PyRef leaf_names = new_string_list(snapshot.leaf_names);
  PyRef n_bipartitions = new_result_int(snapshot.support.size());
  PyRef result =
      new_result_tuple({tree_names.get(), matrix.object.get(), leaf_names.get(),
                        n_bipartitions.get(), columns.object.get(), clades.object.get()});
  const std::span<Cell> cells = matrix.cells<Cell>();
  run_with_progress(std::move(progress), pair_count(n),
                    [&compute, cells](PairCounter& counter) { compute(counter, cells); });
  if constexpr (std::is_same_v<Cell, double>) {
    f64_values_to_le_bytes(cells);
  } else {
    u32_matrix_to_le_bytes(cells);
  }

  const std::vector<std::uint64_t> order =
      branch_lengths ? build_branch_length_bytes(snapshot, columns.payload)
                     : build_presence_bytes(snapshot, columns.payload);
  build_bipartition_clade_bytes(snapshot, order, clades.payload);
  return hand_over(std::move(result));
}

PyRef run_weighted_with_snapshots(std::vector<std::string> names, SnapshotRequest request,
                                  PyRef progress, LendingMetric metric) {
  Snapshot snapshot = load_snapshot(std::move(request), /*keep_lengths=*/true,
                                    /*keep_clades=*/true);
  PyRef result = snapshot_pairwise<double>(
      std::move(names), snapshot, std::move(progress), /*branch_lengths=*/true,
      [&snapshot, metric](PairCounter& counter, std::span<double> cells) {
        metric(snapshot, counter, cells);
      });
  drop_snapshot(snapshot);
  return result;
}

}  // namespace

void kf_on_owned(Snapshot snapshot, PairCounter& progress, std::span<double> cells) {
  compute_kf_distances(snapshot_into_distance_input(std::move(snapshot)), progress, cells);
}

void wrf_on_owned(Snapshot snapshot, PairCounter& progress, std::span<double> cells) {
  compute_wrf_distances(snapshot_into_distance_input(std::move(snapshot)), progress, cells);
}

void kf_on_snapshot(const Snapshot& snapshot, PairCounter& progress, std::span<double> cells) {
  compute_kf_distances(lend_distance_input(snapshot), progress, cells);
}

void wrf_on_snapshot(const Snapshot& snapshot, PairCounter& progress, std::span<double> cells) {
  compute_wrf_distances(lend_distance_input(snapshot), progress, cells);
}

PyRef run_pairwise_rf(PairwiseArguments arguments) {
  validate(arguments);
  Snapshot snapshot = load_snapshot(request_of(arguments), /*keep_lengths=*/false,
                                    /*keep_clades=*/false);
  const std::uint64_t n = snapshot.trees.size();
  ResultBytes matrix = new_matrix_bytes(n, sizeof(std::uint32_t));
  PyRef tree_names = new_string_list(std::move(arguments.names));
  PyRef result = new_result_tuple({tree_names.get(), matrix.object.get()});
  const std::span<std::uint32_t> cells = matrix.cells<std::uint32_t>();
  // rf_detached: the Snapshot passes into the computation, which frees its clades and leaf
  // names before the engine starts (without the lock when a counter is given).
  run_with_progress(std::move(arguments.progress), pair_count(n),
                    [&snapshot, cells](PairCounter& counter) {
                      compute_rf_distances(snapshot_into_distance_input(std::move(snapshot)),
                                           counter, cells);
                    });
  u32_matrix_to_le_bytes(cells);
  return hand_over(std::move(result));
}

PyRef run_pairwise_kf(PairwiseArguments arguments) {
  validate(arguments);
  return run_weighted_pairwise(std::move(arguments.names), request_of(arguments),
                               std::move(arguments.progress), kf_on_owned);
}

PyRef run_pairwise_wrf(PairwiseArguments arguments) {
  validate(arguments);
  return run_weighted_pairwise(std::move(arguments.names), request_of(arguments),
                               std::move(arguments.progress), wrf_on_owned);
}

PyRef run_pairwise_rf_with_snapshots(PairwiseArguments arguments) {
  validate(arguments);
  Snapshot snapshot = load_snapshot(request_of(arguments), /*keep_lengths=*/false,
                                    /*keep_clades=*/true);
  PyRef result = snapshot_pairwise<std::uint32_t>(
      std::move(arguments.names), snapshot, std::move(arguments.progress),
      /*branch_lengths=*/false, [&snapshot](PairCounter& counter, std::span<std::uint32_t> cells) {
        compute_rf_distances(lend_distance_input(snapshot), counter, cells);
      });
  drop_snapshot(snapshot);
  return result;
}

PyRef run_pairwise_kf_with_snapshots(PairwiseArguments arguments) {
  validate(arguments);
  return run_weighted_with_snapshots(std::move(arguments.names), request_of(arguments),
                                     std::move(arguments.progress), kf_on_snapshot);
}

PyRef run_pairwise_wrf_with_snapshots(PairwiseArguments arguments) {
  validate(arguments);
  return run_weighted_with_snapshots(std::move(arguments.names), request_of(arguments),
                                     std::move(arguments.progress), wrf_on_snapshot);
}

namespace {

// Every entry has this one shape: match, convert in parameter order, run the driver, hand its
// result over; one guard maps whatever is thrown.
template <class Driver>
PyObject* pairwise_entry(const char* full_name, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames, Driver driver) {
  return guarded([&]() -> PyObject* {
    const MatchedArguments matched = match_pairwise_arguments(full_name, args, nargsf, kwnames);
    PairwiseArguments arguments;
    arguments.names = converting("names", [&] { return convert_names(matched[0]); });
    arguments.newick_iter =
        converting("newick_iter", [&] { return convert_newick_iter(matched[1]); });
    arguments.translate_maps =
        converting("translate_maps", [&] { return convert_translate_maps(matched[2]); });
    arguments.map_indices =
        converting("map_indices", [&] { return convert_map_indices(matched[3]); });
    arguments.rooted = converting("rooted", [&] { return convert_rooted(matched[4]); });
    arguments.progress = converting("progress", [&] { return convert_progress(matched[5]); });
    return driver(std::move(arguments)).release();
  });
}

}  // namespace

PyObject* wrap_pairwise_rf_from_newick_iter(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                            PyObject* kwnames) {
  return pairwise_entry("pairwise_rf_from_newick_iter()", args, nargsf, kwnames, run_pairwise_rf);
}

PyObject* wrap_pairwise_kf_from_newick_iter(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                            PyObject* kwnames) {
  return pairwise_entry("pairwise_kf_from_newick_iter()", args, nargsf, kwnames, run_pairwise_kf);
}

PyObject* wrap_pairwise_wrf_from_newick_iter(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                             PyObject* kwnames) {
  return pairwise_entry("pairwise_wrf_from_newick_iter()", args, nargsf, kwnames,
                        run_pairwise_wrf);
}

PyObject* wrap_pairwise_rf_with_snapshots_from_newick_iter(PyObject*, PyObject* const* args,
                                                           Py_ssize_t nargsf,
                                                           PyObject* kwnames) {
  return pairwise_entry("pairwise_rf_with_snapshots_from_newick_iter()", args, nargsf, kwnames,
                        run_pairwise_rf_with_snapshots);
}

PyObject* wrap_pairwise_kf_with_snapshots_from_newick_iter(PyObject*, PyObject* const* args,
                                                           Py_ssize_t nargsf,
                                                           PyObject* kwnames) {
  return pairwise_entry("pairwise_kf_with_snapshots_from_newick_iter()", args, nargsf, kwnames,
                        run_pairwise_kf_with_snapshots);
}

PyObject* wrap_pairwise_wrf_with_snapshots_from_newick_iter(PyObject*, PyObject* const* args,
                                                            Py_ssize_t nargsf,
                                                            PyObject* kwnames) {
  return pairwise_entry("pairwise_wrf_with_snapshots_from_newick_iter()", args, nargsf,
                        kwnames, run_pairwise_wrf_with_snapshots);
}

}  // namespace kestrova::api
