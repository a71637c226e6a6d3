// Binding layer: Python errors carried through C++ code, the panic exception, and the one place
// where a C++ exception becomes a Python one.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "api/pyref.hpp"

namespace kestrova::api {

// Thrown once a Python exception is set in the interpreter; the entry's one catch hands it on.
struct PythonErrorSet {};

// Throws PythonErrorSet; the interpreter's error indicator must already be set.
[[noreturn]] void throw_python_error();
// Sets a Python exception of the given type with the whole message (NUL bytes and all: it may
// quote the caller's type names, labels and Newick text). Every native message reaches Python
// through here. When the text itself cannot be made, the error that stopped it is set instead.
void set_python_error(PyObject* type, std::string_view message) noexcept;
// Sets a Python exception of the given type with the message and throws PythonErrorSet.
[[noreturn]] void raise_python(PyObject* type, std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);

// "'{}' object is not an instance of '{}'", or "'None' is not an instance of '{}'".
std::string type_mismatch_message(PyObject* object, std::string_view accepted);
[[noreturn]] void raise_type_mismatch(PyObject* object, std::string_view accepted);

// The qualified name of a type, or "<failed to extract type name>".
std::string type_qualname(PyTypeObject* type);

// The panic exception class (a BaseException subclass) of the current interpreter, created the
// first time that interpreter asks for it and released with it; a new reference, or null with
// an exception set.
PyRef panic_exception_type();

// Called inside a catch block: turns the exception being handled into the Python exception the
// call raises (PythonErrorSet: the one already set; InternalError: its report on standard error,
// then the panic exception; bad_alloc: MemoryError; anything else: the panic exception) and
// returns null for the entry to return.
PyObject* raise_from_current_exception() noexcept;

// Runs body and returns its result; no C++ exception leaves it.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_from_current_exception();
  }
}

// Adds the note to the exception being raised; when that fails, the exception stays as it was.
void add_note_to_raised(std::string_view note) noexcept;

}  // namespace kestrova::api
