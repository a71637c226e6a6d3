// The six pairwise functions: their drivers (arguments to the result object) and their fast-call
// intakes (matching, conversion, driver).
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/pyref.hpp"
#include "distances/matrix.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/translate.hpp"

namespace kestrova::api {

// The six parameters after conversion; a driver takes them over.
struct PairwiseArguments {
  std::vector<std::string> names;
  PyRef newick_iter;
  std::vector<TranslateMap> translate_maps;
  std::vector<std::uint64_t> map_indices;
  bool rooted = false;
  PyRef progress;
};

// One weighted distance matrix from a Snapshot, taken over (plain calls) or read (with
// snapshots), into the n x n cells the driver made for it before the computation.
using OwningMetric = void (*)(Snapshot, PairCounter&, std::span<double>);
using LendingMetric = void (*)(const Snapshot&, PairCounter&, std::span<double>);

void kf_on_owned(Snapshot snapshot, PairCounter& progress, std::span<double> cells);
void wrf_on_owned(Snapshot snapshot, PairCounter& progress, std::span<double> cells);
void kf_on_snapshot(const Snapshot& snapshot, PairCounter& progress, std::span<double> cells);
void wrf_on_snapshot(const Snapshot& snapshot, PairCounter& progress, std::span<double> cells);

PyRef run_pairwise_rf(PairwiseArguments arguments);
PyRef run_pairwise_kf(PairwiseArguments arguments);
PyRef run_pairwise_wrf(PairwiseArguments arguments);
PyRef run_pairwise_rf_with_snapshots(PairwiseArguments arguments);
PyRef run_pairwise_kf_with_snapshots(PairwiseArguments arguments);
PyRef run_pairwise_wrf_with_snapshots(PairwiseArguments arguments);

// Fast-call entries (METH_FASTCALL | METH_KEYWORDS); no C++ exception leaves them.
PyObject* wrap_pairwise_rf_from_newick_iter(PyObject* module, PyObject* const* args,
                                            Py_ssize_t nargsf, PyObject* kwnames);
PyObject* wrap_pairwise_kf_from_newick_iter(PyObject* module, PyObject* const* args,
                                            Py_ssize_t nargsf, PyObject* kwnames);
PyObject* wrap_pairwise_wrf_from_newick_iter(PyObject* module, PyObject* const* args,
                                             Py_ssize_t nargsf, PyObject* kwnames);
PyObject* wrap_pairwise_rf_with_snapshots_from_newick_iter(PyObject* module,
                                                           PyObject* const* args,
                                                           Py_ssize_t nargsf, PyObject* kwnames);
PyObject* wrap_pairwise_kf_with_snapshots_from_newick_iter(PyObject* module,
                                                           PyObject* const* args,
                                                           Py_ssize_t nargsf, PyObject* kwnames);
PyObject* wrap_pairwise_wrf_with_snapshots_from_newick_iter(PyObject* module,
                                                            PyObject* const* args,
                                                            Py_ssize_t nargsf, PyObject* kwnames);

}  // namespace kestrova::api
