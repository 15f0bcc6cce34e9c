// Result<T>: the value of a fallible step, or an Error that carries its message.
// Errors are values: they do not cross module boundaries or coroutine frames as exceptions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace restiva {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class... A>
Error make_error(fmt::format_string<A...> format, A&&... args) {
  return Error{fmt::vformat(format, fmt::make_format_args(args...))};
}

// Result<T, E>: the value of a fallible step, or its error (an Error unless the step names
// a richer one).
template <class T = void, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // A default value built in place, for the step to fill (large values are never moved).
  explicit Result(std::in_place_t) : v_(std::in_place_index<0>) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(v_); }
  E&& take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }
  E&& take_error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace restiva
