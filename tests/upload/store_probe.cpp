// Test tool for the record database and the record upload, driven by tests/upload/*.py and
// tests/model/*.py.
//
// Reads one command per line from stdin, fields separated by tabs, and answers each with one
// line: "ok", "ok\t{value}" or "error\t{message}" (line breaks in values shown as "\n"). An
// unknown command, a wrong number of fields or a malformed number ends it with status 2.
//   init_db PATH            open_db
//   save PATH PAGE_ID       (the page encoded in the file at PATH, saved as a fetched page is:
//                            model::save_record_pages, then the upload scheduled if it is due;
//                            answers "ok\t{record id}" when one was scheduled)
//   schedule ID             wait_idle ID       (until no upload of ID is scheduled or running)
//   upload ID               (one attempt, awaited)
//   fingerprint PATH        zip ARCHIVE ENTRY SOURCE
//   time_tag SECONDS        user_agent
// Record files are looked up under "examples/records" of the working directory.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "foundation/runtime.hpp"
#include "model/sleep_record_ext.hpp"
#include "model/sqlite.hpp"
#include "proto/nocturne/messages.hpp"
#include "support/probe_main.hpp"
#include "upload/object_name.hpp"
#include "upload/oss.hpp"
#include "upload/oss_uploader.hpp"
#include "upload/record_file.hpp"
#include "upload/testing.hpp"

namespace {

using restiva_sdk::upload::testing::record_upload_in_flight;
using restiva_test::parse_number;
using restiva_test::ProbeAnswer;
using restiva_test::ProbeFields;

std::string one_line(std::string text) {
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
  return text;
}

std::string answer(const restiva::Result<void>& result) {
  return result.ok() ? "ok" : "error\t" + one_line(result.error().message);
}

std::string answer(const restiva::Error& error) { return answer(restiva::Result<void>(error)); }

// The record id of a command, which must be one.
template <class Step>
ProbeAnswer with_id(ProbeFields fields, Step step) {
  const auto id = parse_number<std::uint32_t>(fields[0]);
  if (!id) return std::nullopt;
  return step(*id);
}

ProbeAnswer open_db(ProbeFields) {
  auto db = restiva_sdk::model::open_db_connection();
  return db.ok() ? "ok" : answer(db.error());
}

ProbeAnswer save(ProbeFields fields) {
  const auto page_id = parse_number<std::uint32_t>(fields[1]);
  if (!page_id) return std::nullopt;
  auto bytes = restiva_sdk::upload::read_whole_file(fields[0]);
  if (!bytes) return answer(bytes.error());
  auto page = restiva_sdk::proto::nocturne::decode_sleep_record(
      {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  if (!page) return answer(restiva::Error{page.error().to_string()});
  const auto due = restiva_sdk::model::save_record_pages(std::move(page).value(), *page_id);
  if (!due) return "ok";
  restiva_sdk::upload::schedule_record_upload(*due);
  return "ok\t" + std::to_string(*due);
}

ProbeAnswer schedule(ProbeFields fields) {
  return with_id(fields, [](std::uint32_t id) {
    restiva_sdk::upload::schedule_record_upload(id);
    return "ok";
  });
}

ProbeAnswer wait_idle(ProbeFields fields) {
  return with_id(fields, [](std::uint32_t id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (record_upload_in_flight(id)) {
      if (std::chrono::steady_clock::now() > deadline) return "error\tstill in flight";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "ok";
  });
}

ProbeAnswer upload(ProbeFields fields) {
  return with_id(fields, [](std::uint32_t id) {
    auto outcome = qv_ble_core::spawn_task(restiva_sdk::upload::upload_record(id)).wait();
    return outcome.ok() ? answer(outcome.value()) : answer(outcome.error());
  });
}

ProbeAnswer fingerprint(ProbeFields fields) {
  auto fingerprint = restiva_sdk::upload::file_fingerprint(fields[0]);
  return fingerprint.ok() ? "ok\t" + fingerprint->text : answer(fingerprint.error());
}

ProbeAnswer time_tag(ProbeFields fields) {
  const auto seconds = parse_number<std::uint64_t>(fields[0]);
  if (!seconds) return std::nullopt;
  return "ok\t" + restiva_sdk::upload::time_tag(*seconds);
}

const restiva_test::ProbeCommand kCommands[] = {
    {"init_db", 1, [](ProbeFields f) -> ProbeAnswer { return answer(restiva_sdk::upload::init_db(f[0])); }},
    {"open_db", 0, open_db},
    {"save", 2, save},
    {"schedule", 1, schedule},
    {"wait_idle", 1, wait_idle},
    {"upload", 1, upload},
    {"fingerprint", 1, fingerprint},
    {"zip", 3, [](ProbeFields f) -> ProbeAnswer { return answer(restiva_sdk::upload::zip_record_file(f[0], f[1], f[2])); }},
    {"time_tag", 1, time_tag},
    {"user_agent", 0, [](ProbeFields) -> ProbeAnswer { return "ok\t" + restiva_sdk::upload::user_agent(); }},
};

}  // namespace

int main() { return restiva_test::probe_main(kCommands, '\t'); }
