// The type-stub text of the module generated from its declarations: the enumerations and
// classes of the declaration lists (stub_decl.hpp), sorted by name, with their variants,
// properties and methods; then the module's constants, the hand-kept text (what no
// declaration gives), and the module's functions, in the module's order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "python/stub_decl.hpp"

namespace restiva_sdk::python::stubs {

// The module's own namespace: every name it exports, in order (its __all__), and the
// declarations of its constants and functions.
struct ModuleDecl {
  std::vector<std::string> names;
  std::vector<Property> constants;
  std::vector<Method> functions;
};

std::string generate_stub(const ModuleDecl& module, std::string_view hand_kept);

}  // namespace restiva_sdk::python::stubs
