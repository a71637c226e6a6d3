// Binding layer: Python errors carried through C++ code and the mapping of C++ exceptions.
#include "api/errors.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "support/abort.hpp"

namespace kestrova::api {

void throw_python_error() { throw PythonErrorSet{}; }

void set_python_error(PyObject* type, std::string_view message) noexcept {
  // Messages quote the caller's own text, so they are UTF-8; "replace" keeps a stray byte from
  // turning the error into a decoding error.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
}

void raise_python(PyObject* type, std::string_view message) {
  set_python_error(type, message);
  throw PythonErrorSet{};
}

void raise_value_error(std::string_view message) { raise_python(PyExc_ValueError, message); }
void raise_type_error(std::string_view message) { raise_python(PyExc_TypeError, message); }

std::string type_qualname(PyTypeObject* type) {
  PyObject* name = PyType_GetQualName(type);
  if (name == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    Py_DECREF(name);
    return "<failed to extract type name>";
  }
  std::string text(utf8, static_cast<std::size_t>(size));
  Py_DECREF(name);
  return text;
}

std::string type_mismatch_message(PyObject* object, std::string_view accepted) {
  if (object == Py_None) {
    return "'None' is not an instance of '" + std::string(accepted) + "'";
  }
  return "'" + type_qualname(Py_TYPE(object)) + "' object is not an instance of '" +
         std::string(accepted) + "'";
}

void raise_type_mismatch(PyObject* object, std::string_view accepted) {
  raise_type_error(type_mismatch_message(object, accepted));
}

namespace {

constexpr const char* kPanicDoc =
    "Raised when a kestrova call aborts on a broken internal invariant (a bug, or trees crafted so that two leaf sets share a split key).\n"
    "The failure text with its source location has been written to standard error.";

// Sets the panic exception with the text; falls back to SystemError when the class is missing.
void set_panic(std::string_view text) noexcept {
  const PyRef type = panic_exception_type();
  if (!type) PyErr_Clear();
  set_python_error(type ? type.get() : PyExc_SystemError, text);
}

PyObject* make_panic_type() {
  return PyErr_NewExceptionWithDoc("kestrova.PanicException", kPanicDoc, PyExc_BaseException,
                                   nullptr);
}

}  // namespace

PyRef panic_exception_type() {
  return interpreter_object("kestrova.PanicException", make_panic_type);
}

PyObject* raise_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorSet&) {
    if (!PyErr_Occurred()) set_panic("a Python error was reported but none is set");
  } catch (const InternalError& error) {
    PyErr_Clear();
    // The source location is for the report on standard error; the exception carries the
    // failure text alone. Building the report allocates; with memory exhausted the bare
    // message still gets out.
    try {
      const std::string report = "kestrova: internal error: " + error.report() + "\n";
      std::fwrite(report.data(), 1, report.size(), stderr);
    } catch (...) {
      std::fprintf(stderr, "kestrova: internal error: %s\n", error.what());
    }
    std::fflush(stderr);
    set_panic(error.what());
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_Clear();
    std::fprintf(stderr, "kestrova: unexpected exception: %s\n", error.what());
    std::fflush(stderr);
    set_panic(error.what());
  } catch (...) {
    PyErr_Clear();
    std::fputs("kestrova: unexpected non-standard exception\n", stderr);
    std::fflush(stderr);
    set_panic("unexpected non-standard exception");
  }
  return nullptr;
}

void add_note_to_raised(std::string_view note) noexcept {
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) return;
  PyObject* text =
      PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
  if (text != nullptr) {
    PyObject* done = PyObject_CallMethod(exception, "add_note", "O", text);
    Py_XDECREF(done);
    Py_DECREF(text);
  }
  PyErr_Clear();  // a note that cannot be attached is left out
  PyErr_SetRaisedException(exception);
}

}  // namespace kestrova::api
