// What the host receives from a bridge task that ended by an exception.
#include "python/outcome.hpp"

#include <stdexcept>
#include <system_error>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace restiva_sdk::python {
namespace {

// Feeds stored exceptions to outcome_of_failure together with a flag telling whether the host
// cancelled, and compares what would be delivered. Only an abort combined with that flag yields
// nothing; the same abort without it, or a connection reset after a cancel, still becomes an error
// text. Each row runs under a trace with its name.
struct Case {
  const char* name;
  std::exception_ptr error;
  bool cancelled_by_host;
  std::optional<std::string> delivered;  // the error text, or none when nothing is delivered
};

std::exception_ptr aborted() { return std::make_exception_ptr(std::system_error(asio::error::operation_aborted)); }

TEST(OutcomeOfFailure, EveryFailureButTheHostsOwnCancelReachesTheHostAsAnError) {
  const Case cases[] = {
      {"abort caused by the host's cancel", aborted(), true, std::nullopt},
      {"abort nobody asked for", aborted(), false, "task failed: the operation was aborted"},
      {"other system error, also after a cancel",
       std::make_exception_ptr(std::system_error(asio::error::connection_reset, "link")), true,
       "task failed: link: Connection reset by peer"},
      {"standard exception", std::make_exception_ptr(std::runtime_error("boom")), false, "task failed: boom"},
      {"anything else", std::make_exception_ptr(42), false, "task failed: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Outcome> outcome = outcome_of_failure(c.error, c.cancelled_by_host);
    ASSERT_EQ(outcome.has_value(), c.delivered.has_value());
    // Both sides are empty here, so there is no error text to compare.
    if (!outcome) continue;
    // The pointer refers into outcome, and is null if the variant holds something other than an
    // error.
    const auto* error = std::get_if<restiva::Error>(&*outcome);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, *c.delivered);
  }
}

}  // namespace
}  // namespace restiva_sdk::python
