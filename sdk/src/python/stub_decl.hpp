// The declared Python surface of the module, from which its type-stub file is generated.
//
// Constant records, linked at load time into three process-wide lists (enumerations, method
// sets, classes) and never changed afterwards. Nothing in the module reads them at run time;
// `generate_stub` (stub_gen.hpp) does. A method set is joined to its enumeration or class by
// type identity. The functions and static methods are declared in surface.hpp, whose entries
// the generator turns into records of the same kind. Declared types are built on request
// from the templates "builtins.{}", "typing.Optional[{}]", "builtins.list[{}]" and
// "typing.Sequence[{}]", with the modules that they need imported. No Python headers here:
// the generator runs without an interpreter.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace restiva_sdk::python::stubs {

// 128-bit type identity (two 64-bit FNV-1a hashes of the type's qualified name).
struct TypeId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const TypeId&) const = default;
};
constexpr TypeId type_id_of(std::string_view qualified_name) {
  std::uint64_t high = 0xcbf29ce484222325ULL;
  std::uint64_t low = 0x84222325cbf29ce4ULL;
  for (char c : qualified_name) {
    high = (high ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ULL;
    low = (low ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ULL;
  }
  return {high, low};
}

// A type expression with the modules it needs imported ("builtins", "typing"; none for the
// module's own classes).
struct TypeInfo {
  std::string expression;
  std::set<std::string> imports;
};
using TypeFn = TypeInfo (*)();

// The declared types.
inline TypeInfo builtin(const char* name) { return {std::string("builtins.") + name, {"builtins"}}; }
inline TypeInfo str() { return builtin("str"); }
inline TypeInfo integer() { return builtin("int"); }
inline TypeInfo boolean() { return builtin("bool"); }
inline TypeInfo wrapped(const char* outer, const char* module, TypeInfo inner) {  // outer[inner]
  inner.expression = std::string(outer) + "[" + inner.expression + "]";
  inner.imports.insert(module);
  return inner;
}
inline TypeInfo optional(TypeInfo inner) { return wrapped("typing.Optional", "typing", std::move(inner)); }
inline TypeInfo list(TypeInfo inner) { return wrapped("builtins.list", "builtins", std::move(inner)); }
inline TypeInfo sequence(TypeInfo inner) { return wrapped("typing.Sequence", "typing", std::move(inner)); }
inline TypeInfo object() { return builtin("object"); }
inline TypeInfo no_result() { return {"None", {}}; }
// The class attribute of a class whose instances are unhashable (`__hash__` is None).
inline TypeInfo unhashable() { return {"typing.ClassVar[None]", {"typing"}}; }
inline TypeInfo any_type() { return {"typing.Any", {"typing"}}; }
template <const char* Name>
TypeInfo own() {  // a type of the module's own, or a name the stub defines
  return {Name, {}};
}

// PositionalOnly: the operand of an operator method (Python's slot wrappers take it so).
enum class ParameterKind : std::uint8_t { PositionalOrKeyword, PositionalOnly };
// Instance: a method of the instances, such as an operator; Function: a module-level function.
enum class MethodKind : std::uint8_t { Constructor, Static, Instance, Function };

struct Parameter {
  const char* name;
  TypeFn type;
  ParameterKind kind = ParameterKind::PositionalOrKeyword;
  const char* default_value = nullptr;  // an expression text ("None"), or none
};

struct Property {
  const char* name;
  TypeFn type;
  const char* doc = "";
};

struct Method {
  const char* name;
  std::span<const Parameter> parameters;
  TypeFn result;
  const char* doc;
  MethodKind kind;
};

// An enumeration's variant; `value` is the byte its run-time objects hold, for the enumerations
// that the module exports.
struct Variant {
  const char* name;
  std::uint8_t value = 0;
};

struct EnumDecl {
  TypeId (*type_id)();
  const char* name;
  const char* doc;
  std::span<const Variant> variants;
};

struct MethodSetDecl {
  TypeId (*type_id)();
  std::span<const Property> class_attributes;  // "name: type"
  std::span<const Property> properties;
  std::span<const Method> methods;
};

struct ClassDecl {
  const char* name;
  const char* doc;
  std::span<const Property> properties;
  TypeId (*type_id)();
};

// A lock-free, push-only list of records (pushed by load-time constructors on any thread).
template <class T>
class DeclList {
 public:
  struct Node {
    const T* record;
    Node* next = nullptr;
  };
  void push(Node* node) {
    node->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (const Node* n = head_.load(std::memory_order_acquire); n; n = n->next) f(*n->record);
  }

 private:
  std::atomic<Node*> head_{nullptr};
};

DeclList<EnumDecl>& enumerations();
DeclList<MethodSetDecl>& method_sets();
DeclList<ClassDecl>& classes();

}  // namespace restiva_sdk::python::stubs
