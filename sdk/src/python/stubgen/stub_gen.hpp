// The type-stub text of the module generated from its declaration records (stub_decl.hpp):
// its enumerations and classes, sorted by name, with their variants, properties and methods.
#pragma once

#include <string>

namespace restiva_sdk::python::stubs {

std::string generate_stub();

}  // namespace restiva_sdk::python::stubs
