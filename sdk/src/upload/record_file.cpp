#include "upload/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/file.hpp"

namespace restiva_sdk::upload {
namespace {

using utils::Fd;
using utils::os_error;
using utils::write_all;

constexpr std::size_t BLOCK = 4096;
constexpr std::uint64_t WHOLE_FILE_LIMIT = 3 * BLOCK;

constexpr int COMPRESSION_LEVEL = 6;
constexpr std::uint16_t ZIP_VERSION = 20;                  // 2.0: deflate
constexpr std::uint16_t MADE_BY_UNIX = (3 << 8) | ZIP_VERSION;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t FLAG_UTF8_NAME = 1 << 11;
constexpr std::uint16_t DOS_TIME_1980 = 0;                 // 00:00:00
constexpr std::uint16_t DOS_DATE_1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint32_t UNIX_MODE = 0100755;

restiva::Result<std::string> deflate_raw(std::string_view input) {
  z_stream stream{};
  if (deflateInit2(&stream, COMPRESSION_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return restiva::Error{"deflateInit2 failed"};
  }
  std::string out(deflateBound(&stream, input.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return restiva::make_error("deflate failed ({})", rc);
  return out;
}

// Little-endian field writer for the ZIP records.
struct ZipWriter {
  std::string bytes;
  void u16(std::uint16_t v) {
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xffff));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
};

struct Entry {
  std::string_view name;
  std::uint16_t flags;
  std::uint32_t crc;
  std::uint32_t compressed_size;
  std::uint32_t size;
};

// The fields shared by the local and the central header, from "version needed" to "extra length".
void common_header(ZipWriter& w, const Entry& e) {
  w.u16(ZIP_VERSION);
  w.u16(e.flags);
  w.u16(METHOD_DEFLATE);
  w.u16(DOS_TIME_1980);
  w.u16(DOS_DATE_1980);
  w.u32(e.crc);
  w.u32(e.compressed_size);
  w.u32(e.size);
  w.u16(static_cast<std::uint16_t>(e.name.size()));
  w.u16(0);  // extra field length
}

restiva::Result<std::string> read_all(int fd) {
  std::string content;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

uLong crc_of(std::string_view bytes, uLong crc = crc32_z(0, nullptr, 0)) {
  return crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
}

// The parts of a file of `size` bytes that the fingerprint's CRC covers, in order: the whole
// file up to WHOLE_FILE_LIMIT, else three blocks.
std::vector<std::pair<std::uint64_t, std::uint64_t>> crc_ranges(std::uint64_t size) {
  if (size <= WHOLE_FILE_LIMIT) return {{0, size}};
  return {{0, BLOCK}, {size / 2 - BLOCK / 2, BLOCK}, {size - BLOCK, BLOCK}};
}

// The size and modification time of the open file.
restiva::Result<Fingerprint> file_times(int fd) {
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return os_error(errno);
  if (meta.st_mtim.tv_sec < 0) return restiva::Error{"modification time is before 1970-01-01"};
  return Fingerprint{{}, static_cast<std::uint64_t>(meta.st_size), static_cast<std::uint64_t>(meta.st_mtim.tv_sec)};
}

Fingerprint with_crc(Fingerprint times, uLong crc) {
  times.text = fmt::format("{}:{}:{}", times.size, times.mtime, crc);
  return times;
}

}  // namespace

restiva::Result<std::string> read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  return read_all(fd.get());
}

restiva::Result<RecordSnapshot> read_record_snapshot(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  auto times = file_times(fd.get());
  if (!times) return std::move(times).take_error();
  auto content = read_all(fd.get());
  if (!content) return std::move(content).take_error();
  const std::string_view bytes(*content);
  uLong crc = crc_of({});
  for (const auto& [offset, length] : crc_ranges(times->size)) {
    if (bytes.size() < offset + length) return restiva::Error{"failed to fill whole buffer"};
    crc = crc_of(bytes.substr(offset, length), crc);
  }
  return RecordSnapshot{std::move(content).value(), with_crc(std::move(times).value(), crc)};
}

restiva::Result<Fingerprint> file_fingerprint(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  auto times = file_times(fd.get());
  if (!times) return std::move(times).take_error();
  uLong crc = crc_of({});
  std::string block;
  for (const auto& [offset, length] : crc_ranges(times->size)) {
    block.resize(length);
    std::size_t filled = 0;
    while (filled < length) {
      const ssize_t n = ::pread(fd.get(), block.data() + filled, length - filled, static_cast<off_t>(offset + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      if (n == 0) return restiva::Error{"failed to fill whole buffer"};
      filled += static_cast<std::size_t>(n);
    }
    crc = crc_of(block, crc);
  }
  return with_crc(std::move(times).value(), crc);
}

restiva::Result<std::string> zip_archive(std::string_view entry_name, std::string_view content) {
  if (entry_name.size() > std::numeric_limits<std::uint16_t>::max()) return restiva::Error{"entry name too long"};
  if (content.size() > std::numeric_limits<std::uint32_t>::max()) {
    return restiva::Error{"file too large for a ZIP archive without ZIP64"};
  }
  auto data = deflate_raw(content);
  if (!data) return std::move(data).take_error();
  if (data->size() > std::numeric_limits<std::uint32_t>::max()) {
    return restiva::Error{"file too large for a ZIP archive without ZIP64"};
  }

  const bool ascii = std::all_of(entry_name.begin(), entry_name.end(), [](char c) { return (c & 0x80) == 0; });
  const Entry entry{
      .name = entry_name,
      .flags = ascii ? std::uint16_t{0} : FLAG_UTF8_NAME,
      .crc = static_cast<std::uint32_t>(crc_of(content)),
      .compressed_size = static_cast<std::uint32_t>(data->size()),
      .size = static_cast<std::uint32_t>(content.size()),
  };

  ZipWriter local;
  local.u32(0x04034b50);
  common_header(local, entry);
  local.bytes += entry_name;

  ZipWriter central;
  central.u32(0x02014b50);
  central.u16(MADE_BY_UNIX);
  common_header(central, entry);
  central.u16(0);  // comment length
  central.u16(0);  // disk number
  central.u16(0);  // internal attributes
  central.u32(UNIX_MODE << 16);
  central.u32(0);  // offset of the local header
  central.bytes += entry_name;

  const std::uint64_t central_offset = local.bytes.size() + data->size();
  if (central_offset > std::numeric_limits<std::uint32_t>::max()) {
    return restiva::Error{"file too large for a ZIP archive without ZIP64"};
  }
  ZipWriter end;
  end.u32(0x06054b50);
  end.u16(0);  // this disk
  end.u16(0);  // disk of the central directory
  end.u16(1);  // entries on this disk
  end.u16(1);  // entries in all
  end.u32(static_cast<std::uint32_t>(central.bytes.size()));
  end.u32(static_cast<std::uint32_t>(central_offset));
  end.u16(0);  // comment length

  std::string archive = std::move(local.bytes);
  archive += *data;
  archive += central.bytes;
  archive += end.bytes;
  return archive;
}

restiva::Result<void> zip_record_file(const std::string& archive_path, const std::string& entry_name,
                                      const std::string& source_path) {
  Fd archive(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!archive) return os_error(errno);
  auto content = read_whole_file(source_path);
  if (!content) return std::move(content).take_error();
  auto bytes = zip_archive(entry_name, *content);
  if (!bytes) return std::move(bytes).take_error();
  if (auto written = write_all(archive.get(), bytes->data(), bytes->size()); !written) return written;
  if (archive.close() != 0) return os_error(errno);
  return {};
}

}  // namespace restiva_sdk::upload
