/*
 * Turns the linked declaration records and a ModuleDecl into the text of a Python stub.
 * Enumerations and classes are first gathered into one map by name, then each is given the method
 * set whose TypeId equals its own. The body is written before the head, because each annotation
 * adds the modules it needs to a shared import set and the head prints that set. Everything must
 * be pushed to the lists before generate_stub is called, which is why main calls declare_surface
 * first.
 */
#include "python/stubgen/stub_gen.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "python/stub_decl.hpp"

namespace restiva_sdk::python::stubs {
namespace {

// One type of the stub: an enumeration or a class, with its method set if it has one.
struct Entry {
  // At least one of the first two pointers is set, since entries are made only from the two lists.
  // Should an enumeration and a class share a name, both land in one Entry and write_entry prints
  // the enumeration.
  const EnumDecl* enumeration = nullptr;
  const ClassDecl* class_decl = nullptr;
  const MethodSetDecl* members = nullptr;
};

class Writer {
 public:
  void line(int indent, std::string_view text) {
    out_.append(static_cast<std::size_t>(indent) * 4, ' ');
    out_.append(text);
    out_ += '\n';
  }
  void doc(int indent, std::string_view text) {
    line(indent, "r\"\"\"");
    std::size_t start = 0;
    // The `<=` lets an empty last line through. For "a\nb" the first pass prints "a" and sets
    // start to 2; the second finds no newline, prints "b" and sets start to 4, past the size of 3.
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      line(indent, text.substr(start, end - start));
      start = end + 1;
    }
    line(indent, "\"\"\"");
  }
  // "def name(...) -> T: ..." or, with a docstring, the body holding it.
  void def(int indent, const std::string& signature, std::string_view docstring) {
    // Callers pass a signature that ends in ":", so " ..." completes it on the same line.
    if (docstring.empty()) {
      line(indent, signature + " ...");
    } else {
      line(indent, signature);
      doc(indent + 1, docstring);
    }
  }
  std::string& text() { return out_; }

 private:
  std::string out_;
};

// Besides returning the text it records the modules, so it has to run before the import lines are
// written.
std::string annotation(TypeFn type, std::set<std::string>& imports) {
  TypeInfo info = type();
  imports.insert(info.imports.begin(), info.imports.end());
  return info.expression;
}

void write_property(Writer& w, const Property& p, std::set<std::string>& imports) {
  w.line(1, "@property");
  w.def(1, fmt::format("def {}(self) -> {}:", p.name, annotation(p.type, imports)), p.doc);
}

void write_method(Writer& w, int indent, const Method& m, std::set<std::string>& imports) {
  std::vector<std::string> params;
  if (m.kind == MethodKind::Constructor) params.push_back("cls");
  if (m.kind == MethodKind::Instance) params.push_back("self");
  for (std::size_t i = 0; i < m.parameters.size(); ++i) {
    const Parameter& p = m.parameters[i];
    std::string text = fmt::format("{}: {}", p.name, annotation(p.type, imports));
    if (p.default_value) text += fmt::format(" = {}", p.default_value);
    params.push_back(std::move(text));
    // Python allows one "/" in a signature, and it covers all the parameters before it. The
    // positional-only ones must therefore stand together at the front.
    const bool last_positional_only = p.kind == ParameterKind::PositionalOnly &&
                                      (i + 1 == m.parameters.size() ||
                                       m.parameters[i + 1].kind != ParameterKind::PositionalOnly);
    if (last_positional_only) params.push_back("/");
  }
  if (m.kind == MethodKind::Static) w.line(indent, "@staticmethod");
  w.def(indent, fmt::format("def {}({}) -> {}:", m.name, fmt::join(params, ", "), annotation(m.result, imports)),
        m.doc);
}

void write_entry(Writer& w, const std::string& name, const Entry& e, std::set<std::string>& imports) {
  w.line(0, "@typing.final");
  w.line(0, fmt::format("class {}:", name));
  const char* doc = e.enumeration ? e.enumeration->doc : e.class_decl->doc;
  if (doc && *doc) w.doc(1, doc);
  std::size_t members = 0;
  if (e.enumeration) {
    for (const Variant& v : e.enumeration->variants) {
      w.line(1, fmt::format("{}: typing.ClassVar[{}]", v.name, name));
      ++members;
    }
  } else {
    for (const Property& p : e.class_decl->properties) {
      write_property(w, p, imports);
      ++members;
    }
  }
  if (e.members) {
    for (const Property& a : e.members->class_attributes) {
      // One that replaces a member of `object` (`__hash__` of an unhashable class) overrides it
      // with another type: marked for type checkers as typeshed marks it.
      const bool replaces_object_member = std::string_view(a.name).starts_with("__");
      w.line(1, fmt::format("{}: {}{}", a.name, annotation(a.type, imports),
                            replaces_object_member ? "  # type: ignore[assignment]" : ""));
    }
    for (const Property& p : e.members->properties) write_property(w, p, imports);
    for (const Method& m : e.members->methods) write_method(w, 1, m, imports);
    members += e.members->class_attributes.size() + e.members->properties.size() + e.members->methods.size();
  }
  // Python rejects a class without a body, so one with nothing to declare gets "...".
  if (members == 0) w.line(1, "...");
  w.line(0, "");
}

}  // namespace

std::string generate_stub(const ModuleDecl& module, std::string_view hand_kept) {
  // The sorted map makes the output independent of the order in which static initialization linked
  // the records.
  std::map<std::string, Entry> entries;  // by Python name
  std::vector<const MethodSetDecl*> sets;
  enumerations().for_each([&](const EnumDecl& d) { entries[d.name].enumeration = &d; });
  classes().for_each([&](const ClassDecl& d) { entries[d.name].class_decl = &d; });
  method_sets().for_each([&](const MethodSetDecl& d) { sets.push_back(&d); });
  for (auto& [name, entry] : entries) {
    const TypeId id = entry.enumeration ? entry.enumeration->type_id() : entry.class_decl->type_id();
    // The scan does not stop at a match, so of two sets with the same id the later one in `sets`
    // is used.
    for (const MethodSetDecl* set : sets) {
      if (set->type_id() == id) entry.members = set;
    }
  }

  // "typing" is put in by hand because write_entry writes `@typing.final` and `typing.ClassVar`
  // without going through annotation.
  std::set<std::string> imports = {"typing"};
  Writer body;
  for (const auto& [name, entry] : entries) write_entry(body, name, entry, imports);

  for (const Property& c : module.constants) body.line(0, fmt::format("{}: {}", c.name, annotation(c.type, imports)));
  if (!module.constants.empty()) body.line(0, "");
  // Added byte for byte: modules named in this text are not collected into the imports. If it
  // lacks a final newline, the empty line that follows only ends its last line.
  body.text() += hand_kept;
  if (!module.functions.empty()) body.line(0, "");
  for (const Method& f : module.functions) write_method(body, 0, f, imports);

  Writer head;
  head.line(0, "# Generated from the declarations of the restiva_sdk module.");
  head.line(0, "");
  for (const std::string& name : imports) head.line(0, fmt::format("import {}", name));
  head.line(0, "");
  if (!module.names.empty()) {
    head.line(0, "__all__ = [");
    for (const std::string& name : module.names) head.line(1, fmt::format("\"{}\",", name));
    head.line(0, "]");
    head.line(0, "");
  }
  return head.text() + body.text();
}

}  // namespace restiva_sdk::python::stubs
