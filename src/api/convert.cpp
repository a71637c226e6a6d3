// The result a call returns, made ahead of its computation, and the matrix byte formats written
// into it.
#include "api/convert.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "api/errors.hpp"
#include "support/abort.hpp"
#include "support/pages.hpp"
#include "support/parallel.hpp"

namespace kestrova::api {

namespace {

// In place, least significant byte first: nothing to do where that is the host's own order.
template <class Cell, class Word>
void cells_to_le_in_place(std::span<Cell> cells) {
  // Word must match Cell in size for std::bit_cast to compile, and it must be an unsigned integer
  // so the shifts below pick out single bytes.
  static_assert(sizeof(Cell) == sizeof(Word));
  (void)cells;
  // On a little-endian host this branch is discarded at compile time, so the function does nothing
  // and cells would otherwise be unused; every other byte order takes the branch.
  if constexpr (std::endian::native != std::endian::little) {
    // About a nanosecond a cell.
    parallel::for_ranges(cells.size(), parallel::Work::of(cells.size(), 1),
                         [&](std::size_t begin, std::size_t end) {
                           for (std::size_t k = begin; k < end; ++k) {
                             // The whole cell is read into a Word before any byte is written,
                             // because out points at the same storage. For example, 0x01020304
                             // ends up as the bytes 04 03 02 01.
                             const Word word = std::bit_cast<Word>(cells[k]);
                             auto* out = reinterpret_cast<std::uint8_t*>(&cells[k]);
                             for (std::size_t b = 0; b < sizeof(Word); ++b) {
                               out[b] = static_cast<std::uint8_t>(word >> (8 * b));
                             }
                           }
                         });
  }
}

// Takes over what an interpreter maker returned. It fails to make one of these objects only when
// it runs out of memory (MemoryError, raised); any other failure means that the result's content
// broke an invariant (a name that is not UTF-8).
PyRef take_new_object(PyObject* object) {
  // A non-null result is a new reference, and steal keeps it without adding another.
  if (object != nullptr) return PyRef::steal(object);
  // The MemoryError already set is handed on as a PythonErrorSet and is not replaced.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
  // Any other error is cleared so that the failure reaches the caller through internal_error and
  // not as the interpreter's exception.
  PyErr_Clear();
  internal_error("the interpreter could not create a result object");
}

// Used where a requested size cannot be represented at all, so the caller sees the same
// MemoryError as for a real allocation failure.
[[noreturn]] void raise_no_memory() {
  PyErr_NoMemory();
  throw_python_error();
}

}  // namespace

UnfinishedResult::UnfinishedResult(std::size_t size)
    : tuple_(take_new_object(PyTuple_New(static_cast<Py_ssize_t>(size)))) {
  // PyTuple_New returns an object that the collector already tracks; untracking it here pairs with
  // the PyObject_GC_Track call at the end of finish().
  PyObject_GC_UnTrack(tuple_.get());
}

// Returns a borrowed pointer to the stored item, which stays valid as long as the tuple holds it.
PyObject* UnfinishedResult::take_position(std::size_t position, PyRef item) {
  check(tuple_.get() != nullptr && position < static_cast<std::size_t>(PyTuple_GET_SIZE(tuple_.get())),
        "a result position beyond its tuple");
  const auto k = static_cast<Py_ssize_t>(position);
  check(PyTuple_GET_ITEM(tuple_.get(), k) == nullptr, "a result position filled twice");
  // PyTuple_SET_ITEM steals the reference, so the PyRef gives it up first; otherwise the item
  // would be released twice.
  PyObject* object = item.release();
  PyTuple_SET_ITEM(tuple_.get(), k, object);
  return object;
}

std::span<std::uint8_t> UnfinishedResult::put_bytes(std::size_t position, std::uint64_t size) {
  // Beyond what a bytes object can hold is beyond what memory can hold.
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 64) raise_no_memory();
  // A null source leaves the bytes uninitialised; the computation fills them later.
  PyObject* object = take_position(
      position, take_new_object(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
  const std::span<std::uint8_t> payload{reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object)),
                                        static_cast<std::size_t>(size)};
  pages::advise_huge(payload.data(), payload.size());
  return payload;
}

std::span<std::uint8_t> UnfinishedResult::put_matrix_bytes(std::size_t position, std::uint64_t n,
                                                           std::uint64_t cell_bytes) {
  // n*n cells and then cells*cell_bytes bytes are each checked for overflow. For example, n = 3
  // and cell_bytes = 4 give 9 cells and 36 bytes; a product that wraps raises MemoryError.
  std::uint64_t cells = 0;
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(n, n, &cells) || __builtin_mul_overflow(cells, cell_bytes, &size)) {
    raise_no_memory();
  }
  return put_bytes(position, size);
}

void UnfinishedResult::put_strings(std::size_t position, std::vector<std::string> strings) {
  // If a string fails midway, the PyRef releases the list with its later slots still empty.
  PyRef list = take_new_object(PyList_New(static_cast<Py_ssize_t>(strings.size())));
  PyObject_GC_UnTrack(list.get());
  for (std::size_t k = 0; k < strings.size(); ++k) {
    const std::string& text = strings[k];
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                    take_new_object(PyUnicode_FromStringAndSize(
                                        text.data(), static_cast<Py_ssize_t>(text.size())))
                        .release());
  }
  take_position(position, std::move(list));
}

void UnfinishedResult::put_int(std::size_t position, std::uint64_t value) {
  take_position(position, take_new_object(PyLong_FromUnsignedLongLong(value)));
}

void UnfinishedResult::put_floats(std::size_t position, std::uint64_t count) {
  check(floats_ == nullptr, "a result with two float lists");
  // A count that does not fit in Py_ssize_t gets the same MemoryError as an allocation failure.
  if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) raise_no_memory();
  const auto size = static_cast<Py_ssize_t>(count);
  PyRef list = take_new_object(PyList_New(size));
  PyObject_GC_UnTrack(list.get());
  // A separate PyFloat_FromDouble call is made for each slot, so each list item is its own object;
  // finish() then overwrites every value in place.
  for (Py_ssize_t k = 0; k < size; ++k) {
    PyList_SET_ITEM(list.get(), k, take_new_object(PyFloat_FromDouble(0.0)).release());
  }
  // floats_ is borrowed: the tuple owns the list.
  floats_ = take_position(position, std::move(list));
}

// The method is rvalue-qualified, so the caller must write std::move(result).finish(...).
PyRef UnfinishedResult::finish(std::span<const double> floats) && {
  check(tuple_.get() != nullptr, "a result finished twice");
  if (floats_ == nullptr) {
    check(floats.empty(), "float values for a result without a float list");
  } else {
    check(static_cast<std::uint64_t>(PyList_GET_SIZE(floats_)) == floats.size(),
          "a result float list of another length than its values");
    for (std::size_t k = 0; k < floats.size(); ++k) {
      PyObject* item = PyList_GET_ITEM(floats_, static_cast<Py_ssize_t>(k));
      // The value is written straight into the float object, which is allowed only because nothing
      // else can reach it yet.
      reinterpret_cast<PyFloatObject*>(item)->ob_fval = floats[k];
    }
  }
  const Py_ssize_t size = PyTuple_GET_SIZE(tuple_.get());
  // Every slot is checked before anything goes onto the collector's lists, so a result with a hole
  // is never tracked.
  for (Py_ssize_t k = 0; k < size; ++k) {
    check(PyTuple_GET_ITEM(tuple_.get(), k) != nullptr, "a result finished with an empty position");
  }
  // Every list in it was made by a put, off the collector's lists.
  for (Py_ssize_t k = 0; k < size; ++k) {
    PyObject* item = PyTuple_GET_ITEM(tuple_.get(), k);
    // Only exact lists are tracked here; the bytes, str and int items are not collector-tracked
    // types.
    if (!PyList_CheckExact(item)) continue;
    check(!PyObject_GC_IsTracked(item), "a result list on the collector's lists before its end");
    PyObject_GC_Track(item);
  }
  // The tuple is tracked last, after all of its lists.
  PyObject_GC_Track(tuple_.get());
  floats_ = nullptr;
  return std::move(tuple_);
}

void u32_matrix_to_le_bytes(std::span<std::uint32_t> cells) {
  cells_to_le_in_place<std::uint32_t, std::uint32_t>(cells);
}

// Each double is read through its 64-bit integer pattern, so the IEEE 754 bits are reordered byte
// by byte without any change of value.
void f64_values_to_le_bytes(std::span<double> values) {
  cells_to_le_in_place<double, std::uint64_t>(values);
}

}  // namespace kestrova::api
