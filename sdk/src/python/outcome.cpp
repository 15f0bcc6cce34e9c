/*
 * Sorts a task's exception by rethrowing it: an aborted asio operation depends on who cancelled,
 * everything else becomes an error text.
 */
#include "python/outcome.hpp"

#include <system_error>

#include <asio/error.hpp>

namespace restiva_sdk::python {

std::optional<Outcome> outcome_of_failure(std::exception_ptr error, bool cancelled_by_host) {
  try {
    // REQUIRES: `error` is not null.
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // This handler must stay before the std::exception one, which would also catch system_error
    // and hide its code.
    if (e.code() != asio::error::operation_aborted) return Outcome{restiva::make_error("task failed: {}", e.what())};
    if (cancelled_by_host) return std::nullopt;
    return Outcome{restiva::Error{"task failed: the operation was aborted"}};
  } catch (const std::exception& e) {
    return Outcome{restiva::make_error("task failed: {}", e.what())};
  } catch (...) {
    return Outcome{restiva::Error{"task failed: unknown exception"}};
  }
}

}  // namespace restiva_sdk::python
