// Saving a fetched page: files, the merge of a record's pages, its row.
#pragma once

#include <cstdint>
#include <optional>

#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::model {

// Checks one fetched page, keeps it as a page or record file, merges the pages of its record
// and upserts the record's row. Runs as one uninterrupted step; failures are only logged.
// Returns the record id whose file is now due for upload, if any (none when the page was
// rejected, a step failed, or no page of a paged record could be read back).
std::optional<std::uint32_t> save_record_pages(proto::nocturne::SleepRecord page, std::uint32_t page_id);

}  // namespace restiva_sdk::model
