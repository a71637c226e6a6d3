// The pairwise drivers, plain and with snapshots, and the six intakes in front of them.
#include "api/rf.hpp"

#include <utility>

#include "api/args.hpp"
#include "api/errors.hpp"
#include "api/input.hpp"
#include "api/progress.hpp"
#include "distances/entries.hpp"
#include "snapshot/export.hpp"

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

ZeroedArray<double> run_weighted_pairwise(SnapshotRequest request, PyRef progress,
                                          OwningMetric metric) {
  Snapshot snapshot = load_snapshot(std::move(request), /*keep_lengths=*/true,
                                    /*keep_clades=*/false);
  const std::uint64_t total = pair_count(snapshot.trees.size());
  return run_with_progress(std::move(progress), total,
                           [&snapshot, metric](PairCounter& counter) {
                             return metric(std::move(snapshot), counter);
                           });
}

// The exports of a Snapshot built with clades, after its matrix bytes exist.
SnapshotResult snapshot_result(std::vector<std::string> names, const Snapshot& snapshot,
                               PyRef matrix_bytes, bool branch_lengths) {
  SnapshotResult result;
  result.n_bipartitions = snapshot.support.size();
  auto [column_buffer, order] = branch_lengths ? build_branch_length_bytes(snapshot)
                                               : build_presence_bytes(snapshot);
  result.leaf_names = snapshot.leaf_names;
  ZeroedArray<std::uint8_t> clade_buffer = build_bipartition_clade_bytes(snapshot, order);
  result.matrix_bytes = std::move(matrix_bytes);
  result.column_bytes = bytes_from_buffer(column_buffer.span());
  result.bipartition_clade_bytes = bytes_from_buffer(clade_buffer.span());
  result.tree_names = std::move(names);
  return result;
}

SnapshotResult run_weighted_with_snapshots(std::vector<std::string> names,
                                           SnapshotRequest request, PyRef progress,
                                           LendingMetric metric) {
  Snapshot snapshot = load_snapshot(std::move(request), /*keep_lengths=*/true,
                                    /*keep_clades=*/true);
  const std::uint64_t total = pair_count(snapshot.trees.size());
  ZeroedArray<double> matrix = run_with_progress(
      std::move(progress), total,
      [&snapshot, metric](PairCounter& counter) { return metric(snapshot, counter); });
  PyRef matrix_bytes = f64_matrix_bytes(matrix.span());
  matrix.reset();
  SnapshotResult result =
      snapshot_result(std::move(names), snapshot, std::move(matrix_bytes), true);
  drop_snapshot(snapshot);
  return result;
}

}  // namespace

ZeroedArray<double> kf_on_owned(Snapshot snapshot, PairCounter& progress) {
  return compute_kf_distances(snapshot_into_distance_input(std::move(snapshot)), progress);
}

ZeroedArray<double> wrf_on_owned(Snapshot snapshot, PairCounter& progress) {
  return compute_wrf_distances(snapshot_into_distance_input(std::move(snapshot)), progress);
}

ZeroedArray<double> kf_on_snapshot(const Snapshot& snapshot, PairCounter& progress) {
  return compute_kf_distances(lend_distance_input(snapshot), progress);
}

ZeroedArray<double> wrf_on_snapshot(const Snapshot& snapshot, PairCounter& progress) {
  return compute_wrf_distances(lend_distance_input(snapshot), progress);
}

RfResult run_pairwise_rf(PairwiseArguments arguments) {
  validate(arguments);
  Snapshot snapshot = load_snapshot(request_of(arguments), /*keep_lengths=*/false,
                                    /*keep_clades=*/false);
  const std::uint64_t n = snapshot.trees.size();
  // rf_detached: the Snapshot passes into the computation, which frees its clades and leaf
  // names before the engine starts (without the lock when a counter is given).
  ZeroedArray<std::uint32_t> matrix =
      run_with_progress(std::move(arguments.progress), pair_count(n),
                        [&snapshot](PairCounter& counter) {
                          return compute_rf_distances(
                              snapshot_into_distance_input(std::move(snapshot)), counter);
                        });
  RfResult result;
  result.rf_matrix_bytes = u32_matrix_bytes(matrix.span(), n);
  matrix.reset();
  result.tree_names = std::move(arguments.names);
  return result;
}

DistanceListResult run_pairwise_kf(PairwiseArguments arguments) {
  validate(arguments);
  DistanceListResult result;
  result.distance_values =
      run_weighted_pairwise(request_of(arguments), std::move(arguments.progress), kf_on_owned);
  result.tree_names = std::move(arguments.names);
  return result;
}

DistanceListResult run_pairwise_wrf(PairwiseArguments arguments) {
  validate(arguments);
  DistanceListResult result;
  result.distance_values =
      run_weighted_pairwise(request_of(arguments), std::move(arguments.progress), wrf_on_owned);
  result.tree_names = std::move(arguments.names);
  return result;
}

SnapshotResult run_pairwise_rf_with_snapshots(PairwiseArguments arguments) {
  validate(arguments);
  Snapshot snapshot = load_snapshot(request_of(arguments), /*keep_lengths=*/false,
                                    /*keep_clades=*/true);
  const std::uint64_t n = snapshot.trees.size();
  ZeroedArray<std::uint32_t> matrix = run_with_progress(
      std::move(arguments.progress), pair_count(n), [&snapshot](PairCounter& counter) {
        return compute_rf_distances(lend_distance_input(snapshot), counter);
      });
  PyRef matrix_bytes = u32_matrix_bytes(matrix.span(), n);
  matrix.reset();
  SnapshotResult result = snapshot_result(std::move(arguments.names), snapshot,
                                          std::move(matrix_bytes), false);
  drop_snapshot(snapshot);
  return result;
}

SnapshotResult run_pairwise_kf_with_snapshots(PairwiseArguments arguments) {
  validate(arguments);
  return run_weighted_with_snapshots(std::move(arguments.names), request_of(arguments),
                                     std::move(arguments.progress), kf_on_snapshot);
}

SnapshotResult run_pairwise_wrf_with_snapshots(PairwiseArguments arguments) {
  validate(arguments);
  return run_weighted_with_snapshots(std::move(arguments.names), request_of(arguments),
                                     std::move(arguments.progress), wrf_on_snapshot);
}

namespace {

// Every entry has this one shape: match, convert in parameter order, run the driver, convert
// its record; one guard maps whatever is thrown.
template <class Driver, class IntoPy>
PyObject* pairwise_entry(const char* full_name, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames, Driver driver, IntoPy into_py) {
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
    return into_py(driver(std::move(arguments))).release();
  });
}

}  // namespace

PyObject* wrap_pairwise_rf_from_newick_iter(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                            PyObject* kwnames) {
  return pairwise_entry("pairwise_rf_from_newick_iter()", args, nargsf, kwnames,
                        run_pairwise_rf, rf_bytes_result_into_py);
}

PyObject* wrap_pairwise_kf_from_newick_iter(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                            PyObject* kwnames) {
  return pairwise_entry("pairwise_kf_from_newick_iter()", args, nargsf, kwnames,
                        run_pairwise_kf, distance_list_result_into_py);
}

PyObject* wrap_pairwise_wrf_from_newick_iter(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                             PyObject* kwnames) {
  return pairwise_entry("pairwise_wrf_from_newick_iter()", args, nargsf, kwnames,
                        run_pairwise_wrf, distance_list_result_into_py);
}

PyObject* wrap_pairwise_rf_with_snapshots_from_newick_iter(PyObject*, PyObject* const* args,
                                                           Py_ssize_t nargsf,
                                                           PyObject* kwnames) {
  return pairwise_entry("pairwise_rf_with_snapshots_from_newick_iter()", args, nargsf, kwnames,
                        run_pairwise_rf_with_snapshots, snapshot_result_into_py);
}

PyObject* wrap_pairwise_kf_with_snapshots_from_newick_iter(PyObject*, PyObject* const* args,
                                                           Py_ssize_t nargsf,
                                                           PyObject* kwnames) {
  return pairwise_entry("pairwise_kf_with_snapshots_from_newick_iter()", args, nargsf, kwnames,
                        run_pairwise_kf_with_snapshots, snapshot_result_into_py);
}

PyObject* wrap_pairwise_wrf_with_snapshots_from_newick_iter(PyObject*, PyObject* const* args,
                                                            Py_ssize_t nargsf,
                                                            PyObject* kwnames) {
  return pairwise_entry("pairwise_wrf_with_snapshots_from_newick_iter()", args, nargsf,
                        kwnames, run_pairwise_wrf_with_snapshots, snapshot_result_into_py);
}

}  // namespace kestrova::api
