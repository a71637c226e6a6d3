// Reading the trees of one call from its Python arguments: validation, the Newick source over the
// Python iterator, and the outcome of the build.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "api/pyref.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/source.hpp"
#include "snapshot/translate.hpp"

namespace kestrova::api {

inline constexpr const char* kNeedTwoTrees = "Need at least 2 trees to compute pairwise distances";

// Raises ValueError (as PythonErrorSet) for fewer than two names, a names / map_indices length
// mismatch, or the first map index that selects no translate map. Reads only counts and indices.
void validate_pairwise_inputs(std::size_t n_names, std::span<const std::uint64_t> map_indices,
                              std::size_t n_translate_maps);

struct SnapshotRequest {
  PyRef newick_iter;
  std::span<const TranslateMap> translate_maps;
  std::span<const std::uint64_t> map_indices;
  bool rooted = false;
};

// Pairs the k-th string of the Python iterator with translate_maps[map_indices[k]]. A Python
// error met while pulling or converting an item is parked in the caller's slot and ends the
// source; the builder sees it through has_parked_error(). Runs with the interpreter lock held.
class NewickSource final : public TreeSource {
 public:
  NewickSource(PyRef newick_iter, std::span<const TranslateMap> translate_maps,
               std::span<const std::uint64_t> map_indices, PyRef& error_slot);
  // Copies the text into the room `into` already has.
  bool pull(SourceItem& into) override;
  bool has_parked_error() const override { return static_cast<bool>(error_slot_); }

 private:
  PyRef newick_iter_;
  std::size_t cursor_ = 0;
  std::span<const std::uint64_t> map_indices_;
  std::span<const TranslateMap> translate_maps_;
  PyRef& error_slot_;
};

// Builds the Snapshot of the request's trees. Raises, first match wins: the parked Python error
// unchanged; the builder's message as ValueError; fewer than two trees as ValueError.
Snapshot load_snapshot(SnapshotRequest request, bool keep_lengths, bool keep_clades);

}  // namespace kestrova::api
