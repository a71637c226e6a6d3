// Reading the trees of one call: validation, the Newick source and the outcome of the build.
#include "api/input.hpp"

#include <memory>
#include <string>
#include <utility>

#include "api/errors.hpp"
#include "support/abort.hpp"

namespace kestrova::api {

// Checks run in a fixed order: the tree count, then the length match, then each index from the
// start, so only the first bad index is named; with 2 translate maps and map_indices {0, 2}, the
// message reports map_indices[1] = 2.
void validate_pairwise_inputs(std::size_t n_names, std::span<const std::uint64_t> map_indices,
                              std::size_t n_translate_maps) {
  if (n_names < 2) raise_value_error(kNeedTwoTrees);
  if (n_names != map_indices.size()) {
    raise_value_error("names length (" + std::to_string(n_names) +
                      ") must equal map_indices length (" +
                      std::to_string(map_indices.size()) + ")");
  }
  for (std::size_t i = 0; i < map_indices.size(); ++i) {
    if (map_indices[i] >= n_translate_maps) {
      raise_value_error("map_indices[" + std::to_string(i) + "] = " +
                        std::to_string(map_indices[i]) + " is out of bounds (only " +
                        std::to_string(n_translate_maps) + " translate maps provided)");
    }
  }
}

// The error slot is held by reference, so the caller's PyRef must outlive this source;
// load_snapshot keeps it on its own stack for the whole build.
NewickSource::NewickSource(PyRef newick_iter, std::span<const TranslateMap> translate_maps,
                           std::span<const std::uint64_t> map_indices, PyRef& error_slot)
    : newick_iter_(std::move(newick_iter)),
      map_indices_(map_indices),
      translate_maps_(translate_maps),
      error_slot_(error_slot) {}

bool NewickSource::pull(SourceItem& into) {
  // Every step asks the iterator again, even after it reported exhaustion: the source keeps no
  // memory of it, so the pulls an iterator sees are exactly those of the builder's steps.
  PyObject* raw = nullptr;
  // The result is 1 for an item, 0 for exhaustion and negative for a raised exception, with raw
  // null in the last two cases. Stealing it at once releases the item on every return below.
  const int pulled = PyIter_NextItem(newick_iter_.get(), &raw);
  PyRef item = PyRef::steal(raw);
  if (pulled == 0) return false;
  if (cursor_ == map_indices_.size()) {
    // A surplus item, or the exception its pull raised, is released unread.
    if (pulled < 0) PyErr_Clear();
    return false;
  }
  // The cursor advances even when the pull failed, so each map index is used for one pull only.
  const std::uint64_t index = map_indices_[cursor_++];
  if (pulled < 0) {
    // The exception is taken out of the thread state into the slot, so no exception stays set
    // while the builder keeps running; load_snapshot restores it afterwards.
    error_slot_ = PyRef::steal(PyErr_GetRaisedException());
    return false;
  }
  if (!PyUnicode_Check(item.get())) {
    set_python_error(PyExc_TypeError, type_mismatch_message(item.get(), "str"));
    error_slot_ = PyRef::steal(PyErr_GetRaisedException());
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), &size);
  if (utf8 == nullptr) {  // lone surrogates: the interpreter's UnicodeEncodeError
    error_slot_ = PyRef::steal(PyErr_GetRaisedException());
    return false;
  }
  // The UTF-8 buffer belongs to the string object, so the text is copied before the item is
  // released.
  into.text.assign(utf8, static_cast<std::size_t>(size));
  item.reset();
  into.map = &translate_maps_[checked_index(static_cast<std::size_t>(index),
                                           translate_maps_.size(),
                                           "map index outside the translate maps")];
  return true;
}

Snapshot load_snapshot(SnapshotRequest request, bool keep_lengths, bool keep_clades) {
  PyRef parked;
  BuildOptions options;
  options.rooted = request.rooted;
  options.keep_lengths = keep_lengths;
  options.keep_clades = keep_clades;
  Result<Snapshot> built = build_snapshot_from_iter(
      std::make_unique<NewickSource>(std::move(request.newick_iter), request.translate_maps,
                                     request.map_indices, parked),
      options);
  // A parked Python error wins over anything the builder returned; a partly built Snapshot is
  // dropped before the exception is restored.
  if (parked) {
    if (built.has_value()) drop_snapshot(built.value());
    PyErr_SetRaisedException(parked.release());
    throw_python_error();
  }
  if (!built.has_value()) raise_value_error(built.error());
  Snapshot snapshot = std::move(built).value();
  // The iterator may yield fewer strings than names were given, so the tree count is checked again
  // here.
  if (snapshot.trees.size() < 2) {
    drop_snapshot(snapshot);
    raise_value_error(kNeedTwoTrees);
  }
  return snapshot;
}

}  // namespace kestrova::api
