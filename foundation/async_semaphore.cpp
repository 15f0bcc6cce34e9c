#include "foundation/async_semaphore.hpp"

#include <system_error>

#include <asio/error.hpp>

namespace restiva {

AsyncSemaphore::AsyncSemaphore(asio::any_io_executor executor, std::size_t count) : free_(std::move(executor)) {
  for (std::size_t i = 0; i < count; ++i) free_.push(Token{});
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  // A token is in the stream only while a permit is free and nobody waits for one.
  if (!free_.try_next()) return std::nullopt;
  return Permit(this);
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  // The stream is never closed: no token means the task was cancelled while it waited.
  // Named: g++ 12 turns `if (!co_await ...) throw` here into an illegal instruction.
  auto token = co_await free_.next();
  if (!token) throw std::system_error(asio::error::operation_aborted);
  co_return Permit(this);
}

void AsyncSemaphore::release() { free_.push(Token{}); }

}  // namespace restiva
