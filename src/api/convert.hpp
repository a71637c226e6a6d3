// Result conversion: the result a call returns, made before its computation and finished after
// it, and the two matrix byte formats written into it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/pyref.hpp"
#include "support/abort.hpp"

namespace kestrova::api {

// A result being filled: the tuple a call returns, with every object in it made once the trees
// are read and before the computation, so that one the interpreter cannot make raises
// MemoryError while nothing has been computed and a given counter still holds what it held. The
// computation and what follows only write native content into these objects, and finish() then
// hands the tuple over; a result dropped unfinished (a failure) releases the tuple and all it
// holds.
//
// Until finish() neither the tuple nor any list in it is on the garbage collector's object
// lists, so no other thread can reach them: not a bytes object whose content is still changing
// (to read or hash it), nor a float before its value is written, which is what makes writing a
// float in place the same as making it with its value.
//
// Each put fills one empty position and raises MemoryError (as a Python error) when the
// interpreter runs out of memory; positions are filled in any order.
class UnfinishedResult {
 public:
  explicit UnfinishedResult(std::size_t size);
  UnfinishedResult(const UnfinishedResult&) = delete;
  UnfinishedResult& operator=(const UnfinishedResult&) = delete;

  // A bytes object of `size` bytes and its payload, which the computation fills in place (its
  // content is undefined until then). The payload may be written without the interpreter lock,
  // since nothing else can reach the object. A large payload is advised for huge pages before
  // anything touches it.
  std::span<std::uint8_t> put_bytes(std::size_t position, std::uint64_t size);
  std::span<std::uint8_t> put_matrix_bytes(std::size_t position, std::uint64_t n,
                                           std::uint64_t cell_bytes);
  // A list of new str objects equal to the strings, which are freed once it exists.
  void put_strings(std::size_t position, std::vector<std::string> strings);
  void put_int(std::size_t position, std::uint64_t value);
  // A list of `count` floats, each an object of its own, so that the memory they take is taken
  // now; finish() writes their values. At most one per result.
  void put_floats(std::size_t position, std::uint64_t count);

  // Once, with every position filled: writes `floats` into the float list (exactly as many as
  // it holds; none without one), puts the lists and the tuple on the collector's lists, and
  // hands the tuple over.
  PyRef finish(std::span<const double> floats = {}) &&;

 private:
  PyObject* take_position(std::size_t position, PyRef item);

  PyRef tuple_;
  PyObject* floats_ = nullptr;  // the float list, if any; the tuple holds it
};

// A result payload as cells of a matrix, in the host's byte order until converted.
template <class Cell>
std::span<Cell> cells_of(std::span<std::uint8_t> payload) {
  check(payload.size() % sizeof(Cell) == 0 &&
            reinterpret_cast<std::uintptr_t>(payload.data()) % alignof(Cell) == 0,
        "result bytes that do not hold whole cells");
  return {reinterpret_cast<Cell*>(payload.data()), payload.size() / sizeof(Cell)};
}

// A matrix computed in place in a result's payload, turned into its byte format in place: the
// unsigned 32-bit cells, or the IEEE 754 bit patterns, least significant byte first. Nothing to
// do on a little-endian host; elsewhere every cell's bytes are swapped.
void u32_matrix_to_le_bytes(std::span<std::uint32_t> cells);
void f64_values_to_le_bytes(std::span<double> values);

}  // namespace kestrova::api
