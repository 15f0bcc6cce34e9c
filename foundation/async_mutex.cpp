#include "foundation/async_mutex.hpp"

#include <system_error>

#include <asio/error.hpp>

namespace restiva {

AsyncMutex::AsyncMutex(asio::any_io_executor executor) : token_(std::move(executor)) { token_.push(Token{}); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  // The token is in the stream only while the lock is free and nobody waits for it.
  if (!token_.try_next()) return std::nullopt;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // The stream is never closed: no token means the task was cancelled while it waited.
  // Named: g++ 12 turns `if (!co_await ...) throw` here into an illegal instruction.
  auto token = co_await token_.next();
  if (!token) throw std::system_error(asio::error::operation_aborted);
  co_return Guard(this);
}

void AsyncMutex::unlock() { token_.push(Token{}); }

}  // namespace restiva
