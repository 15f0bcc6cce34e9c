// The variants of the enumeration classes that the module exports, in declaration order, each
// with the byte its objects hold: read by the classes (enums.cpp) and by their declarations in
// the type stub (stub_decl.cpp).
#pragma once

#include "python/stub_decl.hpp"

namespace restiva_sdk::python {

inline constexpr stubs::Variant MSG_TYPE_VARIANTS[] = {{"Nocturne", 2}, {"Vela", 7}, {"Sonnet", 15}};
inline constexpr stubs::Variant CONTACT_STATE_VARIANTS[] = {{"Unknown", 0}, {"NoContact", 1}, {"Contact", 2}};
inline constexpr stubs::Variant CONNECTION_STATE_VARIANTS[] = {
    {"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}};

}  // namespace restiva_sdk::python
