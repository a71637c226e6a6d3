// The module entry: PyInit_kestrova, the multi-phase module definition and its execution step,
// which adds the six pairwise functions and the ProgressCounter class.
#include <Python.h>

#include "api/docs.hpp"
#include "api/errors.hpp"
#include "api/progress.hpp"
#include "api/pyref.hpp"
#include "api/rf.hpp"

namespace kestrova::api {

namespace {

// Lets a fast-call entry, which takes an argument vector, a count and keyword names, sit in a
// PyMethodDef slot typed as PyCFunction; the METH_FASTCALL | METH_KEYWORDS flags beside each entry
// tell the interpreter which signature to call it with.
template <PyObject* (*Entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction fast_call() {
  // Casting through void (*)() first avoids a direct cast between two unrelated function-pointer
  // types.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// The functions in the order the module adds them (and lists them in __all__).
PyMethodDef pairwise_functions[] = {
    {"pairwise_rf_from_newick_iter", fast_call<wrap_pairwise_rf_from_newick_iter>(),
     METH_FASTCALL | METH_KEYWORDS, docs::pairwise_rf_from_newick_iter},
    {"pairwise_rf_with_snapshots_from_newick_iter",
     fast_call<wrap_pairwise_rf_with_snapshots_from_newick_iter>(),
     METH_FASTCALL | METH_KEYWORDS, docs::pairwise_rf_with_snapshots_from_newick_iter},
    {"pairwise_wrf_with_snapshots_from_newick_iter",
     fast_call<wrap_pairwise_wrf_with_snapshots_from_newick_iter>(),
     METH_FASTCALL | METH_KEYWORDS, docs::pairwise_wrf_with_snapshots_from_newick_iter},
    {"pairwise_kf_with_snapshots_from_newick_iter",
     fast_call<wrap_pairwise_kf_with_snapshots_from_newick_iter>(),
     METH_FASTCALL | METH_KEYWORDS, docs::pairwise_kf_with_snapshots_from_newick_iter},
    {"pairwise_wrf_from_newick_iter", fast_call<wrap_pairwise_wrf_from_newick_iter>(),
     METH_FASTCALL | METH_KEYWORDS, docs::pairwise_wrf_from_newick_iter},
    {"pairwise_kf_from_newick_iter", fast_call<wrap_pairwise_kf_from_newick_iter>(),
     METH_FASTCALL | METH_KEYWORDS, docs::pairwise_kf_from_newick_iter},
};

// Appends the name to __all__ (made when missing) and sets the attribute; -1 on failure.
int add_object(PyObject* module, PyObject* name, PyObject* object) {
  PyObject* raw_all = nullptr;
  // Returns 1 with the list when __all__ exists, 0 and no object when it is missing, and -1 on a
  // lookup error.
  const int found = PyObject_GetOptionalAttrString(module, "__all__", &raw_all);
  if (found < 0) return -1;
  PyRef all = PyRef::steal(raw_all);
  if (found == 0) {
    // A fresh list is stored on the module before anything is appended, so the append below
    // changes the very list the module holds.
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    set_python_error(PyExc_TypeError, type_mismatch_message(all.get(), "list"));
    return -1;
  }
  if (PyList_Append(all.get(), name) < 0) return -1;
  return PyObject_SetAttr(module, name, object);
}

int register_progress_counter(PyObject* module) {
  const PyRef type = progress_counter_type();
  if (!type) return -1;
  PyRef name = PyRef::steal(PyUnicode_FromString("ProgressCounter"));
  if (!name) return -1;
  return add_object(module, name.get(), type.get());
}

int module_body(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The functions are added in array order, so __all__ lists them in that order, followed by
  // ProgressCounter.
  for (PyMethodDef& definition : pairwise_functions) {
    // Binds the definition to the module, with the module's name as the function's __module__.
    PyRef function =
        PyRef::steal(PyCMethod_New(&definition, module, module_name.get(), nullptr));
    if (!function) return -1;
    // The function's own __name__ serves as both the attribute name and the __all__ entry, so the
    // two always agree.
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
      set_python_error(PyExc_TypeError, type_mismatch_message(name.get(), "str"));
      return -1;
    }
    if (add_object(module, name.get(), function.get()) < 0) return -1;
  }
  if (register_progress_counter(module) < 0) return -1;
  // The panic exception is reachable for `except` clauses but is not part of __all__.
  const PyRef panic = panic_exception_type();
  if (!panic) return -1;
  return PyObject_SetAttrString(module, "PanicException", panic.get());
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    set_python_error(PyExc_TypeError, type_mismatch_message(module, "module"));
    return -1;
  }
  // A -1 from module_body is turned into a throw inside guarded; the check below maps a null
  // result to -1 and Py_None to 0.
  PyObject* done = guarded([&]() -> PyObject* {
    if (module_body(module) < 0) throw_python_error();
    return Py_None;
  });
  return done == nullptr ? -1 : 0;
}

// The zero entry ends the array; Py_MOD_GIL_NOT_USED declares that the module needs no GIL on
// free-threaded builds.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// An m_size of 0 means no per-module state, and the slots make this a multi-phase definition.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kestrova",
    "Python module definition",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kestrova::api

PyMODINIT_FUNC PyInit_kestrova(void) {
  // Only hands the definition back; the interpreter then creates the module object and runs
  // module_exec on it.
  return PyModuleDef_Init(&kestrova::api::module_definition);
}
