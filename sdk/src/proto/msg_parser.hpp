// Frame parsing: a `FrameParser` gathers one device's notification bytes, finds device frames
// (layout in msg_builder.hpp) by their header prefix, waits for each frame to be complete,
// checks its CRC, resynchronises after damage and hands each decoded `ParsedMessage` to the
// message handler it was given.
//
// Headers are recognised with any of the three model codes in the project-id byte: a parser is
// often created before the model is detected, and the model can change later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  MessageHandler handler_;
};

}  // namespace restiva_sdk::proto
