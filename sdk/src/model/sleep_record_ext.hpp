// Saving a fetched page: files, the merge of a record's pages, its row.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/result.hpp"
#include "model/sqlite.hpp"
#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::model {

// Checks one fetched page, keeps it as a page or record file, merges the pages of its record
// and upserts the record's row. Runs as one uninterrupted step; failures are only logged, once:
// a failure that leaves the record file without its row says that the next start takes the
// record up (restore_record_row). Returns the record id whose file is now due for upload, if
// any (none when the page was rejected, a step failed, or no page of a paged record could be
// read back).
std::optional<std::uint32_t> save_record_pages(proto::nocturne::SleepRecord page, std::uint32_t page_id);

// Writes the row of `record_id` from its record file as the save of that file writes it: the
// record decoded and analysed, its owner, firmware, sn and night upserted. For a record file
// whose save could not write its row. Fails, writing nothing, when the file cannot be read or
// decoded or holds another record.
restiva::Result<void> restore_record_row(Connection& db, std::uint32_t record_id);

}  // namespace restiva_sdk::model
