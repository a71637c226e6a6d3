// Binding layer: matching fast-call arguments to a function's parameters, and converting each
// parameter of the pairwise functions into its native form.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "api/pyref.hpp"
#include "snapshot/translate.hpp"

namespace kestrova::api {

inline constexpr std::size_t kPairwiseParameters = 6;
inline constexpr std::size_t kPairwiseRequired = 4;
inline constexpr std::array<const char*, kPairwiseParameters> kPairwiseParameterNames = {
    "names", "newick_iter", "translate_maps", "map_indices", "rooted", "progress"};

// The argument objects of one call, one borrowed reference per parameter (null when absent).
using MatchedArguments = std::array<PyObject*, kPairwiseParameters>;

// Fills every parameter from the positional arguments, then from the keywords in call order,
// then checks the required ones, raising TypeError with the interpreter's wording at the first
// fault. full_name is the function's name followed by "()".
MatchedArguments match_pairwise_arguments(std::string_view full_name, PyObject* const* args,
                                          Py_ssize_t nargsf, PyObject* kwnames);

// The conversions; each raises (PythonErrorSet) with the conversion's own exception.
std::vector<std::string> convert_names(PyObject* object);
PyRef convert_newick_iter(PyObject* object);
std::vector<TranslateMap> convert_translate_maps(PyObject* object);
std::vector<std::uint64_t> convert_map_indices(PyObject* object);
bool convert_rooted(PyObject* object);        // null: absent
PyRef convert_progress(PyObject* object);     // null or None: no counter

// Runs one conversion; its exception gets the note "while processing '{parameter}'".
template <class Conversion>
auto converting(const char* parameter, Conversion&& conversion) -> decltype(conversion()) {
  try {
    return conversion();
  } catch (const PythonErrorSet&) {
    add_note_to_raised(std::string("while processing '") + parameter + "'");
    throw;
  }
}

}  // namespace kestrova::api
