// Binding layer: argument matching with the interpreter's wording, and the parameter conversions.
#include "api/args.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "api/errors.hpp"
#include "api/progress.hpp"

namespace kestrova::api {

namespace {

// The text is copied with its explicit size, so embedded NULs are kept. On failure the pending
// Python error is thrown.
std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) throw_python_error();
  return std::string(utf8, static_cast<std::size_t>(size));
}

// A str item, as its UTF-8 text (a lone surrogate raises UnicodeEncodeError).
std::string string_item(PyObject* item) {
  // Non-str items raise a mismatch naming str before any encoding.
  if (!PyUnicode_Check(item)) raise_type_mismatch(item, "str");
  return utf8_of(item);
}

// Iterates a sequence (a str is refused: it would read as a list of characters), converting
// every item. The length only reserves room, and only a bounded amount of it: a sequence's
// __len__ may fail or lie, and neither may fail the call.
template <class T, class Item>
std::vector<T> convert_sequence(PyObject* object, Item&& convert_item) {
  // This test comes before the sequence test, since a str passes PySequence_Check.
  if (PyUnicode_Check(object)) {
    raise_type_error("a 'str' cannot be converted into a list: pass a sequence (list or tuple)");
  }
  if (!PySequence_Check(object)) raise_type_mismatch(object, "Sequence");
  std::vector<T> out;
  const Py_ssize_t length = PySequence_Size(object);
  // A negative size means __len__ raised; that error is cleared and iteration goes on.
  if (length < 0) {
    PyErr_Clear();
  } else {
    // At most 65536 items are reserved, so a huge claimed length cannot force a large allocation;
    // longer sequences grow by push_back.
    constexpr std::size_t kMostReserved = std::size_t{1} << 16;
    out.reserve(std::min(static_cast<std::size_t>(length), kMostReserved));
  }
  // Items come from the iterator, never by index, so the reported length is never relied on.
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) throw_python_error();
  for (;;) {
    PyObject* raw = nullptr;
    // The call returns 1 with a new item, 0 at the end, or -1 with an error set. The item is owned
    // before any throw, so it is always released.
    const int pulled = PyIter_NextItem(iterator.get(), &raw);
    PyRef item = PyRef::steal(raw);
    if (pulled < 0) throw_python_error();
    if (pulled == 0) break;
    // If the conversion throws, the PyRef destructor releases the item.
    out.push_back(convert_item(item.get()));
  }
  return out;
}

TranslateMap translate_map_item(PyObject* item) {
  if (!PyDict_Check(item)) raise_type_mismatch(item, "dict");
  TranslateMap map;
  map.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(item)));
  // Nothing may leave the critical section by an exception, so a failing entry only stops the
  // walk; the error is raised once the section is closed.
  PyObject* refused = nullptr;
  bool failed = false;
  std::exception_ptr pending;
  // The dict stays locked for the whole PyDict_Next walk.
  Py_BEGIN_CRITICAL_SECTION(item);
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(item, &position, &key, &value)) {
    Py_ssize_t key_size = 0;
    Py_ssize_t value_size = 0;
    if (!PyUnicode_Check(key)) {
      // A new reference keeps the refused object alive after the section unlocks, since key and
      // value are only borrowed.
      refused = Py_NewRef(key);
      break;
    }
    const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
    // The encoding error stays pending and is thrown after the section.
    if (key_text == nullptr) {
      failed = true;
      break;
    }
    if (!PyUnicode_Check(value)) {
      refused = Py_NewRef(value);
      break;
    }
    const char* value_text = PyUnicode_AsUTF8AndSize(value, &value_size);
    if (value_text == nullptr) {
      failed = true;
      break;
    }
    // Any C++ exception from insert is captured and rethrown after the section.
    try {
      map.insert(std::string(key_text, static_cast<std::size_t>(key_size)),
                 std::string(value_text, static_cast<std::size_t>(value_size)));
    } catch (...) {
      pending = std::current_exception();
      break;
    }
  }
  Py_END_CRITICAL_SECTION();
  // Each failure breaks the walk, so at most one of these three is set.
  if (pending) std::rethrow_exception(pending);
  if (refused != nullptr) {
    PyRef owner = PyRef::steal(refused);
    raise_type_mismatch(owner.get(), "str");
  }
  if (failed) throw_python_error();
  return map;
}

// ints are used as they are; other objects go through __index__, which refuses floats. Negative
// values or values above 2^64-1 raise OverflowError.
std::uint64_t index_item(PyObject* item) {
  PyRef number;
  if (PyLong_Check(item)) {
    number = PyRef::borrow(item);
  } else {
    number = PyRef::steal(PyNumber_Index(item));
    if (!number) throw_python_error();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
  // 2^64-1 is also a valid result, so only a pending error marks failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return static_cast<std::uint64_t>(value);
}

// The type's module name is "numpy" and its name "bool_" or "bool"; lookups that fail say no.
bool is_numpy_bool(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyRef module = PyRef::steal(PyType_GetModuleName(type));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  // The module must be exactly numpy.
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

// Matches arguments to the pairwise parameters, using the interpreter's wording for too many
// positionals, unknown or repeated keywords, and missing required arguments.
MatchedArguments match_pairwise_arguments(std::string_view full_name, PyObject* const* args,
                                          Py_ssize_t nargsf, PyObject* kwnames) {
  const std::string name(full_name);
  MatchedArguments matched{};
  const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
  if (positional > static_cast<Py_ssize_t>(kPairwiseParameters)) {
    raise_type_error(name + " takes from " + std::to_string(kPairwiseRequired) + " to " +
                        std::to_string(kPairwiseParameters) +
                        " positional arguments but " + std::to_string(positional) +
                        " were given");
  }
  // Positionals fill slots in order; keyword values follow them in args, at positional + k.
  for (Py_ssize_t i = 0; i < positional; ++i) matched[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(keyword)) raise_type_error(name + " keywords must be strings");
    Py_ssize_t keyword_size = 0;
    const char* keyword_utf8 = PyUnicode_AsUTF8AndSize(keyword, &keyword_size);
    if (keyword_utf8 == nullptr) {
      // A name with no UTF-8 form (a lone surrogate) is no parameter's name.
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", name.c_str(),
                   keyword);
      throw_python_error();
    }
    const std::string keyword_text(keyword_utf8, static_cast<std::size_t>(keyword_size));
    // kPairwiseParameters means no match, and a match is found by a linear scan of the names.
    std::size_t slot = kPairwiseParameters;
    for (std::size_t p = 0; p < kPairwiseParameters; ++p) {
      if (keyword_text == kPairwiseParameterNames[p]) slot = p;
    }
    if (slot == kPairwiseParameters) {
      raise_type_error(name + " got an unexpected keyword argument '" + keyword_text + "'");
    }
    // A filled slot means a value came earlier, either by position or by keyword.
    if (matched[slot] != nullptr) {
      raise_type_error(name + " got multiple values for argument '" + keyword_text + "'");
    }
    matched[slot] = args[positional + k];
  }

  std::vector<const char*> missing;
  // Only the first kPairwiseRequired slots are required.
  for (std::size_t p = 0; p < kPairwiseRequired; ++p) {
    if (matched[p] == nullptr) missing.push_back(kPairwiseParameterNames[p]);
  }
  if (!missing.empty()) {
    std::string message = name + " missing " + std::to_string(missing.size()) +
                          " required positional " +
                          (missing.size() == 1 ? "argument" : "arguments") + ": ";
    // One name prints as 'a', two as 'a' and 'b', three as 'a', 'b', and 'c'.
    for (std::size_t m = 0; m < missing.size(); ++m) {
      if (m > 0) {
        if (missing.size() == 2) {
          message += " and ";
        } else {
          message += m + 1 == missing.size() ? ", and " : ", ";
        }
      }
      message += "'" + std::string(missing[m]) + "'";
    }
    raise_type_error(message);
  }
  return matched;
}

std::vector<std::string> convert_names(PyObject* object) {
  return convert_sequence<std::string>(object, string_item);
}

PyRef convert_newick_iter(PyObject* object) {
  // Only iterators are accepted; the result borrows the caller's reference.
  if (!PyIter_Check(object)) raise_type_mismatch(object, "Iterator");
  return PyRef::borrow(object);
}

std::vector<TranslateMap> convert_translate_maps(PyObject* object) {
  return convert_sequence<TranslateMap>(object, translate_map_item);
}

std::vector<std::uint64_t> convert_map_indices(PyObject* object) {
  return convert_sequence<std::uint64_t>(object, index_item);
}

bool convert_rooted(PyObject* object) {
  // An absent argument means false. Only True, False or a numpy bool are accepted, so ints are
  // refused.
  if (object == nullptr || object == Py_False) return false;
  if (object == Py_True) return true;
  if (is_numpy_bool(object)) {
    // The numpy type's nb_bool slot is called directly; a type without one gets the interpreter's
    // TypeError wording.
    auto* truth = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(object), Py_nb_bool));
    if (truth == nullptr) {
      PyErr_Clear();
      PyRef type_text = PyRef::steal(PyObject_Repr(reinterpret_cast<PyObject*>(Py_TYPE(object))));
      if (!type_text) throw_python_error();
      raise_type_error("object of type '" + utf8_of(type_text.get()) +
                       "' does not define a '__bool__' conversion");
    }
    const int value = truth(object);
    // A negative result means the slot raised.
    if (value < 0) throw_python_error();
    return value != 0;
  }
  raise_type_mismatch(object, "bool");
}

PyRef convert_progress(PyObject* object) {
  // An absent argument or None gives an empty reference, meaning no progress object.
  if (object == nullptr || object == Py_None) return PyRef();
  if (is_progress_counter(object)) return PyRef::borrow(object);
  raise_type_mismatch(object, "ProgressCounter");
}

}  // namespace kestrova::api
