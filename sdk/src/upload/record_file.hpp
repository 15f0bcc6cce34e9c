// File operations of the upload: the change fingerprint and the one-entry ZIP archive.
//
// Fingerprint: "{size}:{mtime seconds}:{crc32}" where the CRC-32 (zlib's) covers the whole file
// up to 12288 bytes, else three 4096-byte blocks read one after the other: at offset 0, at
// size / 2 - 2048 and the last 4096 bytes, so its cost does not grow with the file.
//
// Archive: one entry, deflate level 6 (method 8), dated 1980-01-01 00:00:00 (DOS date 0x0021,
// time 0), made by Unix (upper "version made by" byte 3) with ZIP version 2.0, external
// attributes 0o100755 << 16, the UTF-8 flag (bit 11) only for a non-ASCII name, no data
// descriptor, no extra fields, no comment, no ZIP64 (a source of 4 GiB or more is refused).
// Layout: local header, deflated data, central directory header, end of central directory;
// every number little-endian.
//
// Record files are replaced whole (a new file renamed onto the path) at any moment, also while
// their upload runs: `read_record_snapshot` reads the content and takes the fingerprint of one
// and the same version, so what is sent and the fingerprint stored for it always agree, and
// `file_fingerprint` reads only the blocks of one version. Neither ever sees a half-written
// file: a save writes "{path}.tmp" and renames it, and the path only ever names a whole file.
//
// The archive an upload sends is built in memory: no archive file exists beside the record
// file, so none can be left behind by an upload that fails or a process that ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace restiva_sdk::upload {

struct Fingerprint {
  std::string text;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since 1970-01-01 UTC
};

struct RecordSnapshot {
  std::string content;
  Fingerprint fingerprint;  // of `content`, with the size and time of the file it was read from
};

// The whole content of the file and its fingerprint, both through one open of it.
restiva::Result<RecordSnapshot> read_record_snapshot(const std::string& path);

// The fingerprint of the file alone, reading at most three blocks of it (through one open).
restiva::Result<Fingerprint> file_fingerprint(const std::string& path);

// The whole content of a file.
restiva::Result<std::string> read_whole_file(const std::string& path);

// The bytes of the one-entry archive holding `content` under `entry_name`.
restiva::Result<std::string> zip_archive(std::string_view entry_name, std::string_view content);

// Writes `archive_path` (created or truncated, mode 0o666 before the umask) holding the content
// of `source_path`, read after the archive was created, under `entry_name`. What was written
// stays on failure.
restiva::Result<void> zip_record_file(const std::string& archive_path, const std::string& entry_name,
                                      const std::string& source_path);

}  // namespace restiva_sdk::upload
