// The Python values of the C++ values that both the synchronous calls' results (functions.cpp)
// and the record properties (records.cpp) hand to the host. Each returns a new reference, or
// null with the Python error set. Each of those files adds its own overloads beside these ones
// (`using python::to_python;` in its unnamed namespace).
#pragma once

#include <string>

#include "python/py.hpp"

namespace restiva_sdk::python {

// A str of the UTF-8 text, each invalid byte replaced by U+FFFD.
inline PyObject* to_python(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}
inline PyObject* to_python(bool flag) { return PyBool_FromLong(flag); }

}  // namespace restiva_sdk::python
