// Binding layer: an owner of one Python reference, the guard that releases the interpreter lock,
// and the objects the module keeps for each interpreter.
#pragma once

#include <Python.h>

#include <utility>

namespace kestrova::api {

// Owns one strong reference; releases it on destruction. Every owner is destroyed with the
// interpreter lock held: the one place the lock is let go (GilRelease) touches no owner.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference of its own to a borrowed one.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller (e.g. to a function that steals it).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept { Py_CLEAR(object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Releases the interpreter lock for its scope and takes it back on every way out, exceptions
// included, so an abort inside a computation still reaches Python with the lock held.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// The object that `make` returns (a new reference, or null with an exception set), made the
// first time the current interpreter asks for `key` and kept in that interpreter's own
// dictionary, so that it is released with that interpreter: an object made in a
// sub-interpreter with an object heap of its own must not outlive it. Two threads that ask at
// once may both make one; both get the one kept. A new reference, or null with an exception set.
PyRef interpreter_object(const char* key, PyObject* (*make)());

}  // namespace kestrova::api
