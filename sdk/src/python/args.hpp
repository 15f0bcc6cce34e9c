// Argument matching and conversion shared by every function and method of the module.
//
// A call declares its parameters once, by name, with the C++ type each converts to:
//   static constexpr Parameters<2> PARAMS{"NocturneDevice.set_device_name()", {"id", "name"}};
//   auto args = parse<std::string, std::string>(PARAMS, args, nargs, kwnames);
//   if (!args) return nullptr;                   // the Python error is set
//   auto& [id, name] = *args;
// A parameter whose type is std::optional<T> is optional (None or absent gives nullopt); the
// optional ones are the trailing ones. Every parameter may be given by position or by keyword.
//
// Errors: missing, surplus, unknown or repeated arguments raise TypeError naming the function;
// a conversion's TypeError becomes TypeError "argument '{name}': {message}" with the original
// as its cause; other conversion errors (OverflowError, UnicodeEncodeError) pass unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/py.hpp"

namespace restiva_sdk::python {

// How the TypeError of a None given for a parameter of another type names it: the synchronous
// calls say "'None' is not an instance of 'str'", the awaitables "'NoneType' object is not an
// instance of 'str'", as for any other type.
enum class NoneWording : std::uint8_t { None, NoneType };

// Converters: each fills `out` and returns true, or sets a Python error and returns false.
// Messages: "'{type}' object is not an instance of '{expected}'" for a wrong type; OverflowError
// "out of range integral type conversion attempted" for an integer outside the target range.
template <class T> struct Converter;

template <> struct Converter<std::string> {
  static bool convert(PyObject* o, std::string& out, NoneWording none);
};
template <> struct Converter<std::uint32_t> {
  static bool convert(PyObject* o, std::uint32_t& out, NoneWording none);
};
// The interpreter's own integer conversion (an int or an object with __index__) to 64 bits.
template <> struct Converter<std::int64_t> {
  static bool convert(PyObject* o, std::int64_t& out, NoneWording none);
};
// True or False, or a NumPy boolean scalar; an int is refused.
template <> struct Converter<bool> {
  static bool convert(PyObject* o, bool& out, NoneWording none);
};
// A byte string: bytes, bytearray, or a sequence of ints 0..255 (a str is refused).
template <> struct Converter<std::vector<std::uint8_t>> {
  static bool convert(PyObject* o, std::vector<std::uint8_t>& out, NoneWording none);
};
// A sequence of str; a bare str is refused.
template <> struct Converter<std::vector<std::string>> {
  static bool convert(PyObject* o, std::vector<std::string>& out, NoneWording none);
};
template <class T> struct Converter<std::optional<T>> {
  static bool convert(PyObject* o, std::optional<T>& out, NoneWording none) {
    if (o == nullptr || o == Py_None) {
      out.reset();
      return true;
    }
    return Converter<T>::convert(o, out.emplace(), none);
  }
};

// A callable or None, taken as it is (a borrowed reference); any other object is refused as
// not an instance of 'Callable'.
struct CallableOrNone {
  PyObject* object = nullptr;
};
template <> struct Converter<CallableOrNone> {
  static bool convert(PyObject* o, CallableOrNone& out, NoneWording none);
};

// Sets TypeError "'{type}' object is not an instance of '{expected}'" (for None, worded as
// `none` says); returns false.
bool raise_not_instance(PyObject* o, const char* expected, NoneWording none);

// The parameter list of one function: its display name ("name()" or "NocturneDevice.name()"),
// its parameter names in order and the wording of its None errors.
template <std::size_t N>
struct Parameters {
  const char* function;
  std::array<const char*, N> names;
  NoneWording none = NoneWording::None;
};

namespace detail {

struct Signature {
  const char* function;
  const char* const* names;
  std::size_t count;
  std::size_t required;
  NoneWording none;
};

// Fills slots[0..count) with borrowed references (null for an absent optional argument).
bool match_fastcall(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
bool match_tuple(const Signature& s, PyObject* args, PyObject* kwargs, PyObject** slots);

// Re-raises a pending TypeError as "argument '{name}': {message}" with the original as cause.
void prefix_argument_error(const char* name);

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class... T, std::size_t... I>
std::optional<std::tuple<T...>> convert_all(const Signature& s, PyObject** slots, std::index_sequence<I...>) {
  std::tuple<T...> values;
  bool ok = true;
  // Left to right; the first failure stops the rest.
  ((ok = ok && (Converter<T>::convert(slots[I], std::get<I>(values), s.none) ||
                (prefix_argument_error(s.names[I]), false))),
   ...);
  if (!ok) return std::nullopt;
  return values;
}

template <class... T>
constexpr bool optionals_trail() {
  constexpr bool optional[] = {is_optional<T>::value..., true};
  for (std::size_t i = 1; i < sizeof...(T); ++i) {
    if (optional[i - 1] && !optional[i]) return false;
  }
  return true;
}

template <class... T, std::size_t N>
constexpr Signature signature(const Parameters<N>& p) {
  static_assert(sizeof...(T) == N, "one type per parameter");
  static_assert(optionals_trail<T...>(), "optional parameters come last");
  constexpr bool optional[] = {is_optional<T>::value..., false};
  std::size_t required = 0;
  while (required < N && !optional[required]) ++required;
  return Signature{p.function, p.names.data(), N, required, p.none};
}

}  // namespace detail

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS).
template <class... T, std::size_t N>
std::optional<std::tuple<T...>> parse(const Parameters<N>& params, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  const detail::Signature s = detail::signature<T...>(params);
  std::array<PyObject*, N + 1> slots{};
  if (!detail::match_fastcall(s, args, nargs, kwnames, slots.data())) return std::nullopt;
  return detail::convert_all<T...>(s, slots.data(), std::index_sequence_for<T...>{});
}

// Tuple and dict form (tp_new, METH_VARARGS | METH_KEYWORDS).
template <class... T, std::size_t N>
std::optional<std::tuple<T...>> parse(const Parameters<N>& params, PyObject* args, PyObject* kwargs) {
  const detail::Signature s = detail::signature<T...>(params);
  std::array<PyObject*, N + 1> slots{};
  if (!detail::match_tuple(s, args, kwargs, slots.data())) return std::nullopt;
  return detail::convert_all<T...>(s, slots.data(), std::index_sequence_for<T...>{});
}

}  // namespace restiva_sdk::python
