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
  UnfinishedResult result(2);
  result.put_floats(1, n * n);
  result.put_strings(0, std::move(names));
  ZeroedArray<double> matrix = zeroed_matrix<double>(n);
  const std::span<double> cells = matrix.span();
  run_with_progress(
      std::move(progress), pair_count(n),
      [&snapshot, metric, cells](PairCounter& counter) {
        metric(std::move(snapshot), counter, cells);
      },
      [] {});
  return std::move(result).finish(cells);
}

// The calls with snapshots: the matrix is computed into its bytes and the exports are built into
// theirs afterwards (with the lock held), no buffer copied. The export order is found before
// the computation, with the result: it takes memory of its own and depends on the Snapshot
// alone, so that the exports after the computation only write into memory that exists.
template <class Cell, class Compute>
PyRef snapshot_pairwise(std::vector<std::string> names, const Snapshot& snapshot, PyRef progress,
                        bool branch_lengths, Compute&& compute) {
  const std::uint64_t n = snapshot.trees.size();
  UnfinishedResult result(6);
  const std::span<Cell> cells = cells_of<Cell>(result.put_matrix_bytes(1, n, sizeof(Cell)));
  const std::span<std::uint8_t> columns = result.put_bytes(
      4, branch_lengths ? branch_length_bytes_size(snapshot) : presence_bytes_size(snapshot));
  const std::span<std::uint8_t> clades =
      result.put_bytes(5, bipartition_clade_bytes_size(snapshot));
  result.put_strings(0, std::move(names));
  result.put_strings(2, snapshot.leaf_names);
  result.put_int(3, snapshot.support.size());
  const ColumnOrder order = column_order(snapshot);
  run_with_progress(
      std::move(progress), pair_count(n),
      [&compute, cells](PairCounter& counter) { compute(counter, cells); },
      [&snapshot, &order, branch_lengths, cells, columns, clades] {
        if constexpr (std::is_same_v<Cell, double>) {
          f64_values_to_le_bytes(cells);
        } else {
          u32_matrix_to_le_bytes(cells);
        }
        if (branch_lengths) {
          build_branch_length_bytes(snapshot, order, columns);
        } else {
          build_presence_bytes(snapshot, order, columns);
        }
        build_bipartition_clade_bytes(snapshot, order.order, clades);
      });
  return std::move(result).finish();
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
  UnfinishedResult result(2);
  const std::span<std::uint32_t> cells =
      cells_of<std::uint32_t>(result.put_matrix_bytes(1, n, sizeof(std::uint32_t)));
  result.put_strings(0, std::move(arguments.names));
  // rf_detached: the Snapshot passes into the computation, which frees its clades and leaf
  // names before the engine starts (without the lock when a counter is given).
  run_with_progress(
      std::move(arguments.progress), pair_count(n),
      [&snapshot, cells](PairCounter& counter) {
        compute_rf_distances(snapshot_into_distance_input(std::move(snapshot)), counter, cells);
      },
      [cells] { u32_matrix_to_le_bytes(cells); });
  return std::move(result).finish();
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
