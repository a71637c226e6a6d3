// ProgressCounter, the counter another Python thread polls during a call, and the runs that
// release the interpreter lock around a distance computation.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "api/pyref.hpp"
#include "distances/matrix.hpp"

namespace kestrova::api {

// A heap cell read and written only atomically, freed with its last share. A running
// computation holds a share, so the cell outlives the Python object if it must.
using SharedCounter = std::shared_ptr<PairCounter>;

struct ProgressCounterObject {
  PyObject_HEAD
  // Constructed by the type's own constructor, the one way to make an instance: the class
  // cannot be subclassed, `object.__new__` refuses it, and being immutable its `__new__` and
  // `__class__` assignments are refused too.
  SharedCounter value;  // pairs finished
  SharedCounter total;  // pairs to do
};

// The ProgressCounter class of the current interpreter, made from its PyType_Spec the first
// time that interpreter asks for it and released with it; a new reference, or null with an
// exception set.
PyRef progress_counter_type();

// An instance of the current interpreter's class; throws PythonErrorSet when the class cannot
// be made.
bool is_progress_counter(PyObject* object);

// T = floor(n (n - 1) / 2), the product saturating at 2^64 - 1.
std::uint64_t pair_count(std::uint64_t n);

// Runs compute(PairCounter&), which fills the result buffers its caller made, and then
// finish(), which writes what the result still needs, with the lock held.
// With a counter (the caller's reference is taken over): value 0, total T, the lock released for
// the computation, value T before finish(). Without one: a private counter, the lock kept.
// An exception comes back with the lock held and the counter's shares released. A broken
// invariant leaves the pairs added so far; memory refused to either step (the engine's working
// memory, which only the computation knows) puts back the numbers the counter held, so that a
// MemoryError leaves it as the call found it, as every other error of a call does.
template <class Computation, class Finish>
void run_with_progress(PyRef counter, std::uint64_t total, Computation&& compute,
                       Finish&& finish) {
  if (!counter) {
    PairCounter private_counter{0};
    compute(private_counter);
    finish();
    return;
  }
  auto* instance = reinterpret_cast<ProgressCounterObject*>(counter.get());
  const std::uint64_t value_before = instance->value->load(std::memory_order_relaxed);
  const std::uint64_t total_before = instance->total->load(std::memory_order_relaxed);
  instance->value->store(0, std::memory_order_relaxed);
  instance->total->store(total, std::memory_order_relaxed);
  SharedCounter share = instance->value;
  try {
    {
      GilRelease unlocked;
      compute(*share);
    }
    share->store(total, std::memory_order_relaxed);
    finish();
  } catch (const std::bad_alloc&) {
    instance->total->store(total_before, std::memory_order_relaxed);
    share->store(value_before, std::memory_order_relaxed);
    throw;
  }
  share.reset();
  counter.reset();
}

}  // namespace kestrova::api
