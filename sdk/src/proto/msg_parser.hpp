// Frame parsing: per-device `FrameParser`s in PARSER_REGISTRY gather notification bytes, find
// device frames (layout in msg_builder.hpp) by their header prefix, wait for each frame to be
// complete, check its CRC, resynchronise after damage and decode the payload into a
// `ParsedMessage` for the message handling.
//
// Headers are recognised with any of the three model codes in the project-id byte: a parser is
// often created before the model is detected, and the model can change later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/enums.hpp"
#include "proto/msg_builder.hpp"

namespace restiva_sdk::proto {

inline constexpr std::size_t BUFFER_MAX_SIZE = 10240;

using MessageHandler = std::function<void(const std::string& device_id, const ParsedMessage& message)>;

class FrameParser {
 public:
  // Logs "ParserType: ..." at debug level.
  FrameParser(std::string device_id, std::uint8_t project_id, MessageHandler handler);

  // Appends `data` and hands every complete, valid frame's message to the handler, in order.
  // Empty data and data that would overflow BUFFER_MAX_SIZE are logged and dropped (overflow
  // also empties the buffer). REQUIRES: the caller serialises calls.
  void receive(std::span<const std::uint8_t> data);

  const std::string& device_id() const { return device_id_; }
  std::size_t buffered() const { return buffer_.size() - head_; }

 private:
  std::span<const std::uint8_t> pending() const { return std::span(buffer_).subspan(head_); }
  void consume(std::size_t n) { head_ += n; }
  void parse_message();
  bool resynchronise();
  void keep_header_start();

  std::string device_id_;
  HeaderPrefix header_prefix_;
  std::vector<std::uint8_t> buffer_;  // bytes before head_ are consumed
  std::size_t head_ = 0;
  std::size_t expected_length_ = 0;  // whole frame being assembled; 0 while searching
  std::uint8_t project_id_;
  MessageHandler handler_;
};

// Feeds one notification's bytes to the device's parser (created on first data with the
// device's current model code) and runs it, on the calling thread. Never fails towards the
// caller. Holds the registry lock only to find the parser, then that parser's own lock.
void receive_data(const std::string& device_id, std::span<const std::uint8_t> data);

// What the parser does with each decoded message, under the device's parser lock and without
// ever waiting: a main-controller reply completes its reply waiter, fills the device caches
// (serial number, firmware versions, contact state, orientation), hands sleep-data samples and
// EEG packets to the delivery queues and accepted record pages to `save_record_pages` on a task
// of their own; a radio-module reply sets its firmware version. Every message but record pages,
// EEG and motion samples and the signal-quality notification is logged as "Resp: {}" (info).
void handle_parsed_message(const std::string& device_id, const ParsedMessage& message);

// A fetched record page with the id it was requested under.
struct RecordPage {
  nocturne::SleepRecord record;
  std::uint32_t page_id = 0;
};

// The page a reply to `msg_id` carries, when it is accepted: its begin_timestamp is not 0 and
// equals the id requested under `msg_id` (RECORD_ID_BY_MSG_ID, 0 when none) or the page has a
// next page. An empty serial number is filled in from the device's cached one. A page that is
// not accepted is logged ("Invalid record_id {}, ignore" or "Invalid record_id {}/{}, ignore").
std::optional<RecordPage> accept_record_page(const std::string& device_id, std::uint32_t msg_id,
                                             const nocturne::SleepRecord& page);

// An observer of every decoded message of every device, called after the handling, on the
// parser's thread under its lock: it must not block. Nothing is retained for absent observers.
// An empty function removes it.
using MessageSubscriber = std::function<void(const std::string& device_id, const ParsedMessage& message)>;
void set_message_subscriber(MessageSubscriber subscriber);

}  // namespace restiva_sdk::proto
