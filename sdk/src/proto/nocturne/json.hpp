// The write-only JSON view of every protocol message: one line of compact JSON, members in
// field-number order under lower-camel-case keys, defaults left out. An enumeration field
// holding a non-zero number without a name makes the conversion fail with "Invalid variant {}".
#pragma once

#include <string>

#include "foundation/result.hpp"
#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::proto::nocturne {

// The view of `*message`, a message of type `desc`.
restiva::Result<std::string> message_to_json(const MessageDesc& desc, const void* message);

template <class M>
restiva::Result<std::string> to_json(const M& message) {
  return message_to_json(M::schema(), &message);
}

restiva::Result<std::string> app_main_to_json(const AppMain& message);
restiva::Result<std::string> main_app_to_json(const MainApp& message);
restiva::Result<std::string> app_bt_to_json(const AppBt& message);
restiva::Result<std::string> bt_app_to_json(const BtApp& message);

// These two hold numbers only and cannot fail.
std::string ces_solution_to_json(const CesSolution& solution);
std::string heat_solution_to_json(const HeatSolution& solution);

}  // namespace restiva_sdk::proto::nocturne
