// The declaration records of the entries of surface.hpp (for the stub generator only: it
// compiles the table without the interpreter and without instantiating any call).
#pragma once

#include "python/stubgen/stub_gen.hpp"

namespace restiva_sdk::python::stubs {

// Adds the exported record classes to classes() and NocturneDevice's method set (its
// constructor, then its static methods) to method_sets(), and returns the module's own
// declarations. Call once.
ModuleDecl declare_surface();

}  // namespace restiva_sdk::python::stubs
