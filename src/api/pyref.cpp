// Binding layer: the objects kept for each interpreter (the reference owner and the lock guard
// are header-only).
#include "api/pyref.hpp"

namespace kestrova::api {

PyRef interpreter_object(const char* key, PyObject* (*make)()) {
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  // Made on first use; null (with no exception set) only when that allocation failed.
  if (dict == nullptr) {
    PyErr_NoMemory();
    return PyRef();
  }
  PyObject* found = nullptr;
  if (PyDict_GetItemStringRef(dict, key, &found) != 0) return PyRef::steal(found);
  PyRef made = PyRef::steal(make());
  if (!made) return PyRef();
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return PyRef();
  PyObject* kept = nullptr;
  if (PyDict_SetDefaultRef(dict, name.get(), made.get(), &kept) < 0) return PyRef();
  return PyRef::steal(kept);
}

}  // namespace kestrova::api
