// The record road after a page arrives, and the start of the automatic record fetch.
#pragma once

#include <cstdint>
#include <string>

#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::model {

// Called when a device's contact state changes to NoContact: unless a fetch is running, (re)arms
// the process-wide 5000 ms delay after which the device's stored records are fetched.
void start_record_fetch(const std::string& device_id);

// Checks one fetched page, keeps it as a page or record file, merges the pages of its record,
// upserts the record's row and schedules its upload. Runs as one uninterrupted step; failures
// are only logged.
void save_record_pages(proto::nocturne::SleepRecord page, std::uint32_t page_id);

}  // namespace restiva_sdk::model
