// The declaration struct of the module's Python surface (the table itself is surface.hpp).
//
// An entry declares one module function or static method: its name, its parameters (a name
// and, where the C++ type does not say it, the declared type), its docstring, how it runs,
// and the C++ it calls as a template argument. The C++ call's parameter types choose the
// argument converters (args.hpp); an std::optional parameter is optional, with the default
// None; every parameter may be given by position or by keyword. Two readers share the table:
//   functions.cpp binds each entry to its converters and its call: the method tables and the
//     text signatures ("name(a, b=None)\n--\n\n" + docstring);
//   stubgen/ writes each entry as a declaration of the type stub, its types from the C++ types
//     (ArgType, ResultType below) unless the entry names one.
// A record class is declared the same way: its name, docstring and fields (the C++ members
// that its read-only properties return; records.cpp makes the getters, stubgen/ the
// declarations, typed by FieldType). Nothing here calls into Python or instantiates a call:
// the generator compiles the table but links neither the interpreter nor the calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/result.hpp"
#include "model/device.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/requests.hpp"
#include "python/stub_decl.hpp"

namespace restiva_sdk::python {

// A byte string argument: bytes, bytearray, or a sequence of ints 0..255 (a str is refused).
using ByteString = std::vector<std::uint8_t>;

// How an entry runs.
enum class Mode : std::uint8_t {
  Sync,       // converts its arguments, runs the call without the interpreter lock, converts
              // what it returns
  Awaitable,  // the call builds an operation on the converted arguments; the function returns
              // an asyncio future of its outcome (bridge.hpp)
  Setter,     // registers the host's callable for the callback kind the call names (callbacks.hpp)
};

struct Param {
  const char* name;
  stubs::TypeFn type = nullptr;  // the declared type; none: the C++ parameter's (ArgType)
};

template <auto Call, Mode M, std::size_t N>
struct Decl {
  static constexpr auto call = Call;
  static constexpr Mode mode = M;
  const char* name;
  std::array<Param, N> params;
  const char* doc;
};

// The module's attributes that are not functions, declared by their place in its table: a
// constant of the declared type, and a class (declared in stub_decl.cpp or as a record).
struct Constant {
  const char* name;
  stubs::TypeFn type;
};
struct ClassName {
  const char* name;
};

// The entries of a module or class, in the order they are added to it.
template <class... E>
struct Table {
  const char* owner;                // the class of the static methods; none: the module
  stubs::TypeFn awaitable_result;   // the declared result of its awaitables
  std::tuple<E...> entries;
};

template <class... E>
constexpr Table<E...> table(const char* owner, stubs::TypeFn awaitable_result, E... entries) {
  return {owner, awaitable_result, {entries...}};
}

template <const auto& TABLE, std::size_t I>
using EntryType = std::remove_cvref_t<decltype(std::get<I>(TABLE.entries))>;

// Calls f(std::integral_constant<std::size_t, I>{}) for each entry I of TABLE, in order.
template <const auto& TABLE, class F>
void for_each_entry(F&& f) {
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(TABLE.entries)>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<N>{});
}

// ---- Record classes -----------------------------------------------------------------------------

// A read-only property of a record class: the value of the C++ record's `Member`.
template <auto Member>
struct Field {
  static constexpr auto member = Member;
  const char* name;
  const char* doc = nullptr;
};

template <auto Member>
constexpr Field<Member> field(const char* name, const char* doc = nullptr) {
  return {name, doc};
}

// A record class: its name, docstring and properties in order; `in_stub` when the module
// exports the class (the stub declares it).
template <class T, class... F>
struct Record {
  using Value = T;
  const char* name;
  const char* doc;
  bool in_stub;
  std::tuple<F...> fields;
};

template <class T, class... F>
constexpr Record<T, F...> record(const char* name, const char* doc, bool in_stub, F... fields) {
  return {name, doc, in_stub, {fields...}};
}

template <class M>
struct MemberOf;
template <class T, class V>
struct MemberOf<V T::*> {
  using Value = V;
};
template <auto Member>
using MemberValue = typename MemberOf<std::remove_cv_t<decltype(Member)>>::Value;

// ---- The C++ call of an entry -------------------------------------------------------------------

template <class F>
struct CallOf;
template <class R, class... A>
struct CallOf<R (*)(A...)> {
  using Result = R;
  using Arguments = std::tuple<std::remove_cvref_t<A>...>;  // the converted argument values
};
template <auto Call>
using Arguments = typename CallOf<std::remove_cv_t<decltype(Call)>>::Arguments;
template <auto Call>
using CallResult = typename CallOf<std::remove_cv_t<decltype(Call)>>::Result;

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

// Whether each parameter of entry E is optional, with the default None.
template <class E>
constexpr auto defaults_to_none() {
  constexpr std::size_t N = std::tuple_size_v<decltype(E::params)>;
  if constexpr (E::mode == Mode::Setter) {
    return std::array<bool, N>{};
  } else {
    return []<class... A>(std::tuple<A...>*) {
      return std::array<bool, N>{is_optional<A>::value...};
    }(static_cast<Arguments<E::call>*>(nullptr));
  }
}

// ---- Making entries -----------------------------------------------------------------------------

template <auto Call, Mode M, std::size_t N>
constexpr Decl<Call, M, N> decl(const char* name, const Param (&params)[N], const char* doc) {
  static_assert(std::tuple_size_v<Arguments<Call>> == N, "one declared parameter per C++ parameter");
  return {name, std::to_array(params), doc};
}

template <auto Call, std::size_t N>
constexpr auto sync(const char* name, const Param (&params)[N], const char* doc = "") {
  return decl<Call, Mode::Sync>(name, params, doc);
}
template <auto Call>
constexpr Decl<Call, Mode::Sync, 0> sync(const char* name, const char* doc = "") {
  static_assert(std::tuple_size_v<Arguments<Call>> == 0);
  return {name, {}, doc};
}

template <auto Call, std::size_t N>
constexpr auto awaitable(const char* name, const Param (&params)[N], const char* doc = "") {
  return decl<Call, Mode::Awaitable>(name, params, doc);
}
template <auto Call>
constexpr Decl<Call, Mode::Awaitable, 0> awaitable(const char* name, const char* doc = "") {
  static_assert(std::tuple_size_v<Arguments<Call>> == 0);
  return {name, {}, doc};
}

// A callback setter: one parameter, a callable or None (None empties the slot).
template <auto Kind>
constexpr Decl<Kind, Mode::Setter, 1> setter(const char* name, Param callable, const char* doc = "") {
  return {name, {callable}, doc};
}

constexpr Constant constant(const char* name, stubs::TypeFn type) { return {name, type}; }
constexpr ClassName class_attribute(const char* name) { return {name}; }

template <class E>
inline constexpr bool is_function = !std::is_same_v<E, Constant> && !std::is_same_v<E, ClassName>;

// ---- Declared types of C++ types ----------------------------------------------------------------

namespace stub_types {

inline constexpr char MSG_TYPE[] = "MsgType";
inline constexpr char CONTACT_STATE[] = "ContactState";
inline constexpr char BYTES_ALIAS[] = "_Bytes";  // bytes, bytearray or a sequence of ints

}  // namespace stub_types

// The declared type of an argument of C++ type T.
template <class T>
struct ArgType;
template <> struct ArgType<std::string> { static stubs::TypeInfo get() { return stubs::str(); } };
template <> struct ArgType<std::uint32_t> { static stubs::TypeInfo get() { return stubs::integer(); } };
template <> struct ArgType<bool> { static stubs::TypeInfo get() { return stubs::boolean(); } };
template <> struct ArgType<ByteString> {
  static stubs::TypeInfo get() { return stubs::own<stub_types::BYTES_ALIAS>(); }
};
template <> struct ArgType<std::vector<std::string>> {
  static stubs::TypeInfo get() { return stubs::sequence(stubs::str()); }
};
template <> struct ArgType<proto::nocturne::MsgType> {
  static stubs::TypeInfo get() { return stubs::own<stub_types::MSG_TYPE>(); }
};
template <> struct ArgType<model::ContactState> {
  static stubs::TypeInfo get() { return stubs::own<stub_types::CONTACT_STATE>(); }
};
template <class T> struct ArgType<std::optional<T>> {
  static stubs::TypeInfo get() { return stubs::optional(ArgType<T>::get()); }
};

// The declared type of what a synchronous call returns as C++ type T.
template <class T>
struct ResultType : ArgType<T> {};
template <> struct ResultType<void> { static stubs::TypeInfo get() { return stubs::no_result(); } };
template <> struct ResultType<proto::Frame> { static stubs::TypeInfo get() { return stubs::builtin("bytes"); } };
template <class T> struct ResultType<std::optional<T>> {
  static stubs::TypeInfo get() { return stubs::optional(ResultType<T>::get()); }
};
template <class T> struct ResultType<restiva::Result<T>> : ResultType<T> {};

// The declared type of a record property of C++ type T.
template <class T>
struct FieldType : ArgType<T> {};
template <> struct FieldType<std::int16_t> { static stubs::TypeInfo get() { return stubs::integer(); } };
template <> struct FieldType<std::uint8_t> { static stubs::TypeInfo get() { return stubs::integer(); } };
template <> struct FieldType<float> { static stubs::TypeInfo get() { return stubs::builtin("float"); } };
template <class T> struct FieldType<std::vector<T>> {
  static stubs::TypeInfo get() { return stubs::list(FieldType<T>::get()); }
};

}  // namespace restiva_sdk::python
