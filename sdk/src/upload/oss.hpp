// Upload of record files to the object store.
//
// `schedule_record_upload` runs at most one upload task per record id; a schedule that arrives
// while that task is scheduled or running has it make one more attempt when it ends, so a
// version saved while an attempt runs goes up right after it (an unchanged file is found sent
// already). At most four attempts run at once; the others wait their turn without holding a
// thread. An attempt that may succeed later (no answer from the store: connection, TLS, a time
// limit; or 5xx, 408, 429) is made again after a pause of 2 s, doubled after each such failure
// up to 256 s, for as long as the process runs; the pause holds no slot, and a new schedule of
// the record ends it at once. Other failures (another 4xx, an unreadable file) wait for the
// record's next schedule. Without object-store settings nothing is attempted. Each failed
// attempt is logged once at warning level ("Failed to upload {record file}: {error}", followed
// by "; next try in {n} s" when a retry comes); an error that quotes the store's reply body
// shows at most 300 bytes of it on one line, the request's signature masked. The upload of
// "examples/records/{id}.dat" (in the records' working directory, model/sleep_record.hpp):
//   1. read the file once: decode the record and fingerprint what was read;
//   2. stop when `oss_uploads` holds this fingerprint for the file already;
//   3. name the object (object_name.hpp);
//   4. PUT what was read (above 20480 bytes: a one-entry ZIP archive of it built in memory,
//      "application/zip")
//      to "https://{bucket}.{endpoint host}/{percent-encoded key}", signed with the unencoded key;
//   5. on a 2xx status, store the key and the fingerprint of step 1 in `oss_uploads`.
// File, SQLite and network work run on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "foundation/result.hpp"

namespace restiva_sdk::upload {

// The host's init_db: reads the object-store settings from the environment
// (install_object_store_config), then opens the record database (model::init_db), which fixes
// the database path and the records' working directory. With settings, it then schedules the
// upload of every record file whose current version has no `oss_uploads` row (what failed or
// was dropped at an earlier exit): those of the records the database lists, and the record
// files it lacks, whose rows it first writes from the files (model::restore_record_row). A
// listed record without a readable file, or an unlisted file whose row cannot be written, is
// one warning; such a file is left alone.
restiva::Result<void> init_db(const std::string& db_path);

// Starts the upload of the record file of `record_id`, or has the one scheduled or running make
// one more attempt when it ends; returns at once.
void schedule_record_upload(std::uint32_t record_id);

// One upload attempt of the record file of `record_id`, run on the blocking pool once one of
// the four upload slots is free. A failure is logged before it is returned.
asio::awaitable<restiva::Result<void>> upload_record(std::uint32_t record_id);

}  // namespace restiva_sdk::upload
