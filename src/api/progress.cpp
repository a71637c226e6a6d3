// ProgressCounter: construction, the four reading and resetting methods, its text form, and the
// class object made once per interpreter from its PyType_Spec.
#include "api/progress.hpp"

#include <limits>
#include <new>
#include <string>

#include "api/errors.hpp"

namespace kestrova::api {

namespace {

// The cast is valid because PyObject_HEAD opens ProgressCounterObject.
ProgressCounterObject* self_of(PyObject* self) {
  return reinterpret_cast<ProgressCounterObject*>(self);
}

// A relaxed load only reads the number and orders nothing around it.
std::uint64_t load(const SharedCounter& counter) {
  return counter->load(std::memory_order_relaxed);
}

constexpr const char* kConstructorName = "ProgressCounter.__new__()";

// Any argument is refused with the interpreter's own wording: ProgressCounter(1) gives "takes 0
// positional arguments but 1 was given". For keywords, the first key in the dictionary is named.
PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t positional = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  if (positional > 0) {
    PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given",
                 kConstructorName, 0, positional, positional == 1 ? "was" : "were");
    return nullptr;
  }
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    PyObject* key = nullptr;
    PyObject* unused = nullptr;
    Py_ssize_t position = 0;
    PyDict_Next(kwargs, &position, &key, &unused);
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                 kConstructorName, key);
    return nullptr;
  }
  // Both cells are made before the object exists, so a failed allocation leaves no half-built
  // instance; guarded turns a thrown exception into a Python error.
  return guarded([&]() -> PyObject* {
    SharedCounter value = std::make_shared<PairCounter>(0);
    SharedCounter total = std::make_shared<PairCounter>(0);
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) {
      value.reset();
      total.reset();
      return nullptr;
    }
    auto* counter = self_of(object);
    // tp_alloc returns raw memory, so the shared pointers are built in place and must be destroyed
    // by hand in counter_dealloc.
    new (&counter->value) SharedCounter(std::move(value));
    new (&counter->total) SharedCounter(std::move(total));
    return object;
  });
}

// Destroying the members drops only this object's shares; a running computation's own share keeps
// its cell alive. Each instance of a heap type holds a reference to its type, which is released
// last.
void counter_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* counter = self_of(self);
  counter->value.~SharedCounter();
  counter->total.~SharedCounter();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* counter_value(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(load(self_of(self)->value));
}

PyObject* counter_total(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(load(self_of(self)->total));
}

// With value 3 and total 6 this gives 0.5. A total of 0 returns 0.0 rather than dividing, and any
// share above 1.0 is clamped to 1.0.
PyObject* counter_fraction(PyObject* self, PyObject*) {
  auto* counter = self_of(self);
  const std::uint64_t value = load(counter->value);
  const std::uint64_t total = load(counter->total);
  if (total == 0) return PyFloat_FromDouble(0.0);
  const double share = static_cast<double>(value) / static_cast<double>(total);
  return PyFloat_FromDouble(share > 1.0 ? 1.0 : share);
}

// The two stores are separate, so a reader between them can see value 0 together with the old
// total.
PyObject* counter_reset(PyObject* self, PyObject*) {
  auto* counter = self_of(self);
  counter->value->store(0, std::memory_order_relaxed);
  counter->total->store(0, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* counter_repr(PyObject* self) {
  auto* counter = self_of(self);
  const unsigned long long value = load(counter->value);
  const unsigned long long total = load(counter->total);
  // Formatted by the interpreter: nothing here may throw into its C frames.
  return PyUnicode_FromFormat("ProgressCounter(value=%llu, total=%llu)", value, total);
}

PyMethodDef counter_methods[] = {
    {"value", counter_value, METH_NOARGS,
     "value($self)\n--\n\n"
     "Pairs completed so far, read without taking a lock."},
    {"total", counter_total, METH_NOARGS,
     "total($self)\n--\n\n"
     "Pairs the running call computes, n(n-1)/2 for its n trees; 0 before any call."},
    {"fraction", counter_fraction, METH_NOARGS,
     "fraction($self)\n--\n\n"
     "value / total, clamped to [0.0, 1.0]; 0.0 while the total is 0."},
    {"reset", counter_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Sets value and total to 0, for callers that want to clear the counter between runs.\n"
     "The pairwise functions set the counter themselves and never call this."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kClassDoc =
    "ProgressCounter()\n--\n\n"
    "Counter of completed tree pairs, readable from another Python thread while a pairwise\n"
    "computation runs, on the reader's own schedule.\n\n"
    "Construct it without arguments and pass it to any pairwise function as its `progress`\n"
    "argument. Once the call has read its trees it sets the value to 0 and the total to\n"
    "n(n-1)/2; the pool's worker threads add to the value as they finish rows. The interpreter\n"
    "lock is released while the parallel loop runs, so a polling thread keeps running\n"
    "meanwhile, and reading the counter takes no lock.";

PyType_Slot counter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(counter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(counter_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(counter_repr)},
    {Py_tp_methods, counter_methods},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {0, nullptr},
};

// The basic size covers the two SharedCounter members, so tp_alloc reserves room for them.
PyType_Spec counter_spec = {
    "kestrova.ProgressCounter",
    static_cast<int>(sizeof(ProgressCounterObject)),
    0,
    // No BASETYPE: the class cannot be subclassed. Immutable: replacing __new__ (or any
    // other attribute) from Python would make instances without their counter cells.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    counter_slots,
};

PyObject* make_counter_type() { return PyType_FromSpec(&counter_spec); }

}  // namespace

// Each interpreter gets its own class object, so an instance from one interpreter fails
// is_progress_counter in another.
PyRef progress_counter_type() {
  return interpreter_object("kestrova.ProgressCounter", make_counter_type);
}

// Py_IS_TYPE matches the exact type only.
bool is_progress_counter(PyObject* object) {
  const PyRef type = progress_counter_type();
  if (!type) throw_python_error();
  return Py_IS_TYPE(object, reinterpret_cast<PyTypeObject*>(type.get()));
}

// For n = 4, 4 * 3 = 12 halves to 6; for n = 1 the product is 0. On overflow the product saturates
// at 2^64 - 1, which halves to 2^63 - 1. An n of 0 returns 0 before n - 1 is formed.
std::uint64_t pair_count(std::uint64_t n) {
  if (n == 0) return 0;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(n, n - 1, &product)) {
    product = std::numeric_limits<std::uint64_t>::max();
  }
  return product / 2;
}

}  // namespace kestrova::api
