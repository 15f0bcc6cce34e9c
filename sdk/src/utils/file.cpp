/*
 * Wraps POSIX descriptors, writes and comparisons so that callers get a Result or a bool instead
 * of handling errno and partial transfers themselves.
 */
#include "utils/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace restiva_sdk::utils {

restiva::Error os_error(int error) { return restiva::Error{std::strerror(error)}; }

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// The member becomes -1 before the call, so the destructor does not close the number again, even
// when this close fails.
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

bool file_holds(const std::string& path, std::span<const std::uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat meta {};
  if (!fd || ::fstat(fd.get(), &meta) != 0 || !S_ISREG(meta.st_mode)) return false;
  // Equal sizes make the loop's end conclusive: once `bytes` is used up, the file has no more
  // either.
  if (static_cast<std::uint64_t>(meta.st_size) != bytes.size()) return false;
  std::array<std::uint8_t, 64 * 1024> buffer;
  while (!bytes.empty()) {
    const ssize_t n = ::read(fd.get(), buffer.data(), std::min(buffer.size(), bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file became shorter after fstat, so it counts as different.
    if (n <= 0 || std::memcmp(buffer.data(), bytes.data(), static_cast<std::size_t>(n)) != 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace restiva_sdk::utils
