// What an operation of the awaitable bridge yields, and what a task that ended by an exception
// hands to the host. Free of the interpreter, so that it is testable on its own.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "foundation/result.hpp"
#include "model/device.hpp"

namespace restiva_sdk::python {

// The value of an operation without one; becomes the empty tuple.
struct Unit {};

// What an operation yields: its error (a RuntimeError with the text for the host) or its value,
// whose alternative is the result kind (unit, text, contact state, boolean, unsigned integer).
using Outcome = std::variant<restiva::Error, Unit, std::string, model::ContactState, bool, std::uint32_t>;

// The outcome of a task that ended by the exception `error`. None only for the abort that the
// host's cancel caused (the future is cancelled: nothing is delivered). Any other failure,
// an abort that no host cancel caused included, becomes an error so that the future does not hang.
std::optional<Outcome> outcome_of_failure(std::exception_ptr error, bool cancelled_by_host);

}  // namespace restiva_sdk::python
