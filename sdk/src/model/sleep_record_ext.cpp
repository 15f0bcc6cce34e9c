#include "model/sleep_record_ext.hpp"

namespace restiva_sdk::model {

// Placeholders until the record road lands.
void start_record_fetch(const std::string&) {}
void save_record_pages(proto::nocturne::SleepRecord, std::uint32_t) {}

}  // namespace restiva_sdk::model
