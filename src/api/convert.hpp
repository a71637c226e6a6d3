// Result conversion: the result objects a call returns, made before its computation, and the two
// matrix byte formats written into them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "api/pyref.hpp"
#include "support/abort.hpp"

namespace kestrova::api {

// Every object of a result is made once the trees are read and before the computation, so that
// one the interpreter cannot make raises MemoryError while nothing has been computed and a given
// counter still holds what it held. The computation and what follows it only write native
// content into objects that already exist, which cannot fail. Each maker below raises
// MemoryError (as a Python error) when the interpreter runs out of memory.

// A result bytes object and its payload, which the computation then fills in place (its content
// is undefined until then). The payload may be written without the interpreter lock, since
// nothing else can see the object yet, but the object itself is only touched with the lock.
struct ResultBytes {
  PyRef object;
  std::span<std::uint8_t> payload;

  // The payload as cells of a matrix, in the host's byte order until converted.
  template <class Cell>
  std::span<Cell> cells() const {
    check(payload.size() % sizeof(Cell) == 0 &&
              reinterpret_cast<std::uintptr_t>(payload.data()) % alignof(Cell) == 0,
          "result bytes that do not hold whole cells");
    return {reinterpret_cast<Cell*>(payload.data()), payload.size() / sizeof(Cell)};
  }
};

// Its large payload is advised for huge pages before anything touches it.
ResultBytes new_result_bytes(std::uint64_t size);
ResultBytes new_matrix_bytes(std::uint64_t n, std::uint64_t cell_bytes);

// A list of `count` floats, each an object of its own, so that the memory they take is taken
// before the computation and their values are written afterwards. The list stays out of the
// garbage collector's object lists until then: no other thread can reach a float, and writing
// one in place cannot be told from making it with its value.
struct ResultFloats {
  PyRef list;

  void set_values(std::span<const double> values) const;
};

ResultFloats new_result_floats(std::uint64_t count);

// A list of new str objects, equal to the given strings, which are freed once it exists.
PyRef new_string_list(std::vector<std::string> strings);
PyRef new_result_int(std::uint64_t value);
// A tuple that takes a reference of its own to each item. While the computation fills its bytes
// with the interpreter lock released, the garbage collector's object lists must not show it:
// another thread could hold a bytes object whose content is still changing (or hash it).
// hand_over() shows it again once it is complete.
PyRef new_result_tuple(std::initializer_list<PyObject*> items);
PyRef hand_over(PyRef result);

// A matrix computed in place in a result's payload, turned into its byte format in place: the
// unsigned 32-bit cells, or the IEEE 754 bit patterns, least significant byte first. Nothing to
// do on a little-endian host; elsewhere every cell's bytes are swapped.
void u32_matrix_to_le_bytes(std::span<std::uint32_t> cells);
void f64_values_to_le_bytes(std::span<double> values);

}  // namespace kestrova::api
