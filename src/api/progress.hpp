// ProgressCounter, the counter another Python thread polls during a call, and the runs that
// release the interpreter lock around a distance computation.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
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
// An exception comes back with the lock held and the counter's shares released, and leaves the
// counter as it stands: total T and the pairs added so far. Whatever failed, a broken invariant
// or memory refused to the engine's working memory (the one thing a call allocates once it has
// begun), nothing is written back: several calls may share the counter, and numbers put back
// would overwrite those of a call still running. A call that fails before it gets here (its
// arguments, its trees, its result's memory) has not touched the counter.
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
  instance->value->store(0, std::memory_order_relaxed);
  instance->total->store(total, std::memory_order_relaxed);
  SharedCounter share = instance->value;
  {
    GilRelease unlocked;
    compute(*share);
  }
  share->store(total, std::memory_order_relaxed);
  finish();
  share.reset();
  counter.reset();
}

}  // namespace kestrova::api
