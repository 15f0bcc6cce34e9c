// Test tool for the record database and the upload road, driven by tests/store/*.py.
//
// Reads one command per line from stdin, fields separated by tabs, and answers each with one
// line: "ok", "ok\t{value}" or "error\t{message}" (line breaks in values shown as "\n").
//   init_db PATH            open_db
//   schedule ID             wait_idle ID       (until no upload of ID is scheduled or running)
//   upload ID               (one attempt, awaited)
//   fingerprint PATH        zip ARCHIVE ENTRY SOURCE
//   time_tag SECONDS        user_agent
// Record files are looked up under "examples/records" of the working directory.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "model/sqlite.hpp"
#include "foundation/runtime.hpp"
#include "upload/object_name.hpp"
#include "upload/oss.hpp"
#include "upload/oss_uploader.hpp"
#include "upload/record_file.hpp"
#include "upload/testing.hpp"

namespace {

using restiva_sdk::upload::testing::record_upload_in_flight;

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::string one_line(std::string text) {
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
  return text;
}

std::string answer(const restiva::Result<void>& result) {
  return result.ok() ? "ok" : "error\t" + one_line(result.error().message);
}

std::uint32_t id_of(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text)); }

std::string run(const std::vector<std::string>& f) {
  const std::string& command = f[0];
  const auto arg = [&](std::size_t i) -> const std::string& {
    static const std::string none;
    return i < f.size() ? f[i] : none;
  };
  if (command == "init_db") return answer(restiva_sdk::upload::init_db(arg(1)));
  if (command == "open_db") {
    auto db = restiva_sdk::model::open_db_connection();
    return db.ok() ? "ok" : answer(restiva::Result<void>(db.error()));
  }
  if (command == "schedule") {
    restiva_sdk::upload::schedule_record_upload(id_of(arg(1)));
    return "ok";
  }
  if (command == "wait_idle") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (record_upload_in_flight(id_of(arg(1)))) {
      if (std::chrono::steady_clock::now() > deadline) return "error\tstill in flight";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "ok";
  }
  if (command == "upload") {
    auto outcome = qv_ble_core::spawn_task(restiva_sdk::upload::upload_record(id_of(arg(1)))).wait();
    return outcome.ok() ? answer(outcome.value()) : answer(restiva::Result<void>(outcome.error()));
  }
  if (command == "fingerprint") {
    auto print = restiva_sdk::upload::file_fingerprint(arg(1));
    return print.ok() ? "ok\t" + print->text : answer(restiva::Result<void>(print.error()));
  }
  if (command == "zip") return answer(restiva_sdk::upload::zip_record_file(arg(1), arg(2), arg(3)));
  if (command == "time_tag") return "ok\t" + restiva_sdk::upload::time_tag(std::stoull(arg(1)));
  if (command == "user_agent") return "ok\t" + restiva_sdk::upload::user_agent();
  return "error\tunknown command " + command;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << run(split(line)) << std::endl;
  }
  return 0;
}
