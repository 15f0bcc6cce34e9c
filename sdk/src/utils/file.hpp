// Small POSIX file helpers: an owned descriptor and error values from errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/result.hpp"

namespace restiva_sdk::utils {

// The operating system's text for `error` (an errno value).
restiva::Error os_error(int error);

// An owned file descriptor; closed on destruction unless closed before.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, so that a delayed write error shows: 0, or -1 with errno set.
  int close();

 private:
  int fd_;
};

// Writes all `size` bytes, retrying short and interrupted writes.
restiva::Result<void> write_all(int fd, const void* data, std::size_t size);

// Whether the regular file at `path` holds exactly `bytes`; false when it differs or cannot be
// read. Reads nothing when the sizes differ.
bool file_holds(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace restiva_sdk::utils
