#include "foundation/async_mutex.hpp"

#include <system_error>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace restiva {

AsyncMutex::AsyncMutex(asio::any_io_executor executor) : waiters_(std::move(executor), 0) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto free = try_lock()) co_return std::move(*free);
  // Joins the line under mutex_, so an unlock between the check above and the arrival cannot
  // slip past it.
  auto join_line = [this](auto handler) {
    std::unique_lock lock(mutex_);
    if (locked_) return waiters_.async_receive(std::move(handler));
    locked_ = true;
    lock.unlock();
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(asio::error_code{}, true); });
  };
  asio::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(asio::error_code, bool)>(join_line, token);
  // The channel reports a cancelled receive as channel_cancelled; a cancelled task's operations
  // end with operation_aborted everywhere else.
  if (ec) throw std::system_error(asio::error::operation_aborted);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  if (!waiters_.try_send(asio::error_code{}, true)) locked_ = false;
}

}  // namespace restiva
