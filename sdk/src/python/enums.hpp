// The enumeration classes MsgType, ContactState and ConnectionState.
//
// Each class has one shared object per variant for the life of the process: the class
// attribute, and every value the module hands to the host, is that object. Calling the class
// makes a new, equal object. Instances hold one byte, compare equal to their value as an int,
// and are not hashable.
#pragma once

#include <cstdint>

#include "model/device.hpp"
#include "proto/nocturne/enums.hpp"
#include "python/args.hpp"
#include "python/py.hpp"

namespace restiva_sdk::python {

// The class objects (created on first use, kept for the process); new references.
Ref msg_type_class();
Ref contact_state_class();
Ref connection_state_class();

// New references to the shared variant objects. MsgType: 2 Nocturne, 7 Vela, any other Sonnet;
// ContactState and ConnectionState: by the variant's value (an unknown value gives the first).
Ref msg_type_object(std::uint8_t code);
Ref contact_state_object(std::uint8_t code);
Ref connection_state_object(std::uint8_t code);

// Arguments: an instance of the class (an int is refused); gives the held value.
template <> struct Converter<proto::nocturne::MsgType> {
  static bool convert(PyObject* o, proto::nocturne::MsgType& out, NoneWording none);
};
template <> struct Converter<model::ContactState> {
  static bool convert(PyObject* o, model::ContactState& out, NoneWording none);
};

}  // namespace restiva_sdk::python
