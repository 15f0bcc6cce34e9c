#include "utils/file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace restiva_sdk::utils {

restiva::Error os_error(int error) { return restiva::Error{std::strerror(error)}; }

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::close() { return ::close(std::exchange(fd_, -1)); }

restiva::Result<void> write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace restiva_sdk::utils
