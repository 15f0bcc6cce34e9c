/*
 * Matches the arguments of a Python call to a parameter list and converts them to C++ values.
 * Matching places borrowed references in one slot per parameter, by position first and then by
 * keyword, and then checks that the required slots are filled. The converters read those slots,
 * and a TypeError from one of them is rewritten to name its argument. Failures are reported by
 * returning false with a Python error pending.
 */
#include "python/args.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace restiva_sdk::python {
namespace {

constexpr const char* OUT_OF_RANGE = "out of range integral type conversion attempted";

// Reads __name__ because tp_name may carry a module prefix, as in "numpy.ndarray" for ndarray. If
// the lookup fails, its error is cleared so that it cannot get in the way of the TypeError being
// built, and tp_name is used instead.
std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  return text;
}

// An integer (int or __index__) from 0 to `max`.
bool to_unsigned(PyObject* o, unsigned long max, unsigned long& out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  const long value = PyLong_AsLong(index.get());
  // -1 is both a legal result and the error signal, so only a pending exception tells them apart.
  // A genuine -1 goes on to the range check and is refused there.
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < 0 || static_cast<unsigned long>(value) > max) {
    PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    return false;
  }
  out = static_cast<unsigned long>(value);
  return true;
}

// The items of a list argument: a sequence that is not a str.
template <class F>
bool for_each_item(PyObject* o, NoneWording none, F&& convert_item) {
  // A str passes PySequence_Check, so it must be refused first; otherwise "abc" would be taken as
  // the three items "a", "b" and "c".
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "'str' cannot be taken as a list");
    return false;
  }
  if (!PySequence_Check(o)) return raise_not_instance(o, "Sequence", none);
  // The size is read once, yet converting an item can run Python code through __index__. If that
  // shortens the list, PySequence_GetItem raises IndexError and the loop stops.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item || !convert_item(item.get())) return false;
  }
  return true;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

bool raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// Must run before positional arguments are copied, since it bounds the writes into the slots. With
// two parameters, one of them optional, and three arguments, the message reads "takes from 1 to 2
// positional arguments but 3 were given".
bool check_positional_count(const detail::Signature& s, Py_ssize_t given) {
  if (static_cast<std::size_t>(given) <= s.count) return true;
  const char* verb = given == 1 ? "was" : "were";
  if (s.required == s.count) {
    return raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", s.function, s.count,
                                        given, verb));
  }
  return raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", s.function,
                                      s.required, s.count, given, verb));
}

bool place_keyword(const detail::Signature& s, PyObject* name, PyObject* value, PyObject** slots) {
  for (std::size_t i = 0; i < s.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(name, s.names[i]) == 0) {
      // A filled slot means the parameter was already given by position or by an earlier keyword.
      if (slots[i]) return raise_type_error(fmt::format("{} got multiple values for argument '{}'", s.function, s.names[i]));
      slots[i] = value;
      return true;
    }
  }
  // Fails for a name that has no UTF-8 form, such as one with a lone surrogate; that encoding
  // error is then left pending.
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) return false;
  return raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", s.function, text));
}

// Looks only at the first `required` slots, because optional parameters come last. Their null
// slots are left for the std::optional converter to turn into nullopt.
bool check_required(const detail::Signature& s, PyObject** slots) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < s.required; ++i) {
    if (!slots[i]) missing.push_back(s.names[i]);
  }
  if (missing.empty()) return true;
  return raise_type_error(fmt::format("{} missing {} required positional {}: {}", s.function, missing.size(),
                                      missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
}

}  // namespace

bool raise_not_instance(PyObject* o, const char* expected, NoneWording none) {
  if (o == Py_None && none == NoneWording::None) return raise_type_error(fmt::format("'None' is not an instance of '{}'", expected));
  return raise_type_error(fmt::format("'{}' object is not an instance of '{}'", type_name(o), expected));
}

bool Converter<std::string>::convert(PyObject* o, std::string& out, NoneWording none) {
  if (!PyUnicode_Check(o)) return raise_not_instance(o, "str", none);
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so it is copied. Using the explicit size keeps embedded
  // NUL characters.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// The None wording is unused because a wrong type is reported by PyNumber_Index itself. A bool is
// accepted, being an int in Python: True gives 1.
bool Converter<std::uint32_t>::convert(PyObject* o, std::uint32_t& out, NoneWording) {
  unsigned long value = 0;
  if (!to_unsigned(o, std::numeric_limits<std::uint32_t>::max(), value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool Converter<std::int64_t>::convert(PyObject* o, std::int64_t& out, NoneWording) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool Converter<bool>::convert(PyObject* o, bool& out, NoneWording none) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  // NumPy scalars are recognised by type name, which avoids any dependency on NumPy; the two
  // spellings come from different NumPy releases.
  const std::string_view name = Py_TYPE(o)->tp_name;
  if (name == "numpy.bool_" || name == "numpy.bool") {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return raise_not_instance(o, "bool", none);
}

bool Converter<std::vector<std::uint8_t>>::convert(PyObject* o, std::vector<std::uint8_t>& out, NoneWording none) {
  if (PyBytes_Check(o)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out.assign(data, data + PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    out.assign(data, data + PyByteArray_GET_SIZE(o));
    return true;
  }
  // The loop below appends, so earlier contents are dropped first. On failure `out` keeps the
  // items converted before the bad one.
  out.clear();
  return for_each_item(o, none, [&](PyObject* item) {
    unsigned long value = 0;
    if (!to_unsigned(item, 255, value)) return false;
    out.push_back(static_cast<std::uint8_t>(value));
    return true;
  });
}

bool Converter<std::vector<std::string>>::convert(PyObject* o, std::vector<std::string>& out, NoneWording none) {
  out.clear();
  return for_each_item(o, none, [&](PyObject* item) {
    return Converter<std::string>::convert(item, out.emplace_back(), none);
  });
}

bool Converter<CallableOrNone>::convert(PyObject* o, CallableOrNone& out, NoneWording none) {
  // None is stored as Py_None, not as a null pointer. The reference is borrowed, so keeping the
  // callable beyond the call needs a reference of one's own.
  if (o != Py_None && !PyCallable_Check(o)) return raise_not_instance(o, "Callable", none);
  out.object = o;
  return true;
}

namespace detail {

// Keyword values follow the positional ones in `args`, and kwnames holds their names in the same
// order. For f(1, b=2), nargs is 1, kwnames is ("b",) and the value 2 is args[1]. The slots must
// be null on entry, since a non-null one counts as already given.
bool match_fastcall(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  if (!check_positional_count(s, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    if (!place_keyword(s, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], slots)) return false;
  }
  return check_required(s, slots);
}

// Gives the same result as match_fastcall from a tuple and an optional dict. The slots borrow from
// both, so they are valid only while those containers hold the objects.
bool match_tuple(const Signature& s, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!check_positional_count(s, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(s, key, value, slots)) return false;
    }
  }
  return check_required(s, slots);
}

// Subclasses of TypeError match too and come out as a plain TypeError. An example result is
// "argument 'id': 'int' object is not an instance of 'str'". If a step in between fails, that
// step's own error is what the caller sees.
void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  Ref cause = take_exception();
  Ref text = Ref::steal(PyObject_Str(cause.get()));
  if (!text) return;
  Ref error = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!error) return;
  Ref exception = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, error.get()));
  if (!exception) return;
  // PyException_SetCause takes over the reference, hence release(); the message text was already
  // extracted from the cause above.
  PyException_SetCause(exception.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, exception.get());
}

}  // namespace detail
}  // namespace restiva_sdk::python
