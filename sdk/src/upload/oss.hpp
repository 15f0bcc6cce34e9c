// Upload of record files to the object store.
//
// `schedule_record_upload` runs at most one upload task per record id; a schedule that arrives
// while that task is scheduled or running does nothing (a version saved while it runs goes up
// with the record's next save). At most four attempts run at once; the others wait their turn
// without holding a thread. Without object-store settings nothing is attempted. Each failed
// attempt is logged once at warning level ("Failed to upload {record file}: {error}"). The upload
// of "examples/records/{id}.dat":
//   1. read and decode the record; fingerprint the file;
//   2. stop when `oss_uploads` holds this fingerprint for the file already;
//   3. name the object (object_name.hpp);
//   4. PUT the file (above 20480 bytes: a one-entry ZIP archive of it, "application/zip") to
//      "https://{bucket}.{endpoint host}/{percent-encoded key}", signed with the unencoded key;
//   5. on a 2xx status, store the key and the fingerprint of step 1 in `oss_uploads`.
// File, SQLite and network work run on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "foundation/result.hpp"

namespace restiva_sdk::upload {

// The host's init_db: reads the object-store settings from the environment
// (install_object_store_config), then opens the record database (model::init_db).
restiva::Result<void> init_db(const std::string& db_path);

// Starts the upload of the record file of `record_id` unless one is scheduled or running;
// returns at once.
void schedule_record_upload(std::uint32_t record_id);

// One upload attempt of the record file of `record_id`, run on the blocking pool once one of
// the four upload slots is free. A failure is logged before it is returned.
asio::awaitable<restiva::Result<void>> upload_record(std::uint32_t record_id);

}  // namespace restiva_sdk::upload
