// Test-only hooks into the record upload. Nothing in the module itself calls them.
#pragma once

#include <cstdint>

namespace restiva_sdk::upload::testing {

// Whether an upload task of `record_id` is scheduled or running.
bool record_upload_in_flight(std::uint32_t record_id);

}  // namespace restiva_sdk::upload::testing
