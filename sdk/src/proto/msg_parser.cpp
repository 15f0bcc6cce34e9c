/*
 * Reassembles frames from a byte stream that may cut them anywhere. receive appends to one buffer
 * and runs parse_message, which either searches for a header (expected_length_ is 0) or waits
 * until that many bytes are pending. Consuming only advances head_, and receive erases the
 * consumed bytes once at the end, so spans into the buffer stay valid while a frame is handled. A
 * rejected frame loses just its header prefix, so a good frame among the bytes it claimed can
 * still be found.
 */
#include "proto/msg_parser.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "foundation/log.hpp"
#include "proto/nocturne/enums.hpp"

namespace restiva_sdk::proto {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::proto::msg_parser"};

using restiva::log::decimal_bytes;
using restiva::log::hex2_bytes;

// Whether `bytes` (at most a prefix long) begin a header prefix of one of the model codes.
bool begins_header(std::span<const std::uint8_t> bytes) {
  // The 0 is a placeholder: position 5 is tested against the model codes and never against this
  // pattern.
  static constexpr HeaderPrefix PATTERN = header_prefix(0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool ok = i == 5 ? nocturne::is_msg_type(bytes[i]) : bytes[i] == PATTERN[i];
    if (!ok) return false;
  }
  return true;
}

// Index of the first whole header prefix in `bytes`.
std::optional<std::size_t> find_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HEADER_PREFIX_LEN) return std::nullopt;
  const std::uint8_t* begin = bytes.data();
  // The last position where a whole prefix still fits; the size check above keeps it inside the
  // buffer.
  const std::uint8_t* last = begin + bytes.size() - HEADER_PREFIX_LEN;
  for (const std::uint8_t* p = begin; p <= last; ++p) {
    // The + 1 lets memchr look at `last` itself.
    p = static_cast<const std::uint8_t*>(std::memchr(p, 'K', static_cast<std::size_t>(last - p) + 1));
    if (!p) return std::nullopt;
    if (begins_header(std::span(p, HEADER_PREFIX_LEN))) return static_cast<std::size_t>(p - begin);
  }
  return std::nullopt;
}

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

FrameParser::FrameParser(std::string device_id, std::uint8_t project_id, MessageHandler handler)
    : device_id_(std::move(device_id)),
      header_prefix_(header_prefix(project_id)),
      handler_(std::move(handler)) {
  // The buffer never grows past this size, so appending does not reallocate.
  buffer_.reserve(BUFFER_MAX_SIZE);
  LOG.debug("ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
            nocturne::msg_type_name(project_id), project_id, HEADER_VERSION, restiva::log::hex_bytes(header_prefix_));
}

void FrameParser::receive(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    LOG.error("Data should not be empty");
    return;
  }
  if (buffered() + data.size() > BUFFER_MAX_SIZE) {
    LOG.error("Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}", BUFFER_MAX_SIZE,
              buffered(), data.size());
    // The awaited length belonged to the bytes dropped here. If it stayed set, the next data would
    // be taken for the start of that frame without a header check.
    buffer_.clear();
    head_ = 0;
    expected_length_ = 0;
    return;
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  parse_message();
  // Move what is left to the front of the same buffer.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void FrameParser::parse_message() {
  std::optional<std::size_t> next_header;  // found behind a handled frame, for the next round
  for (;;) {
    auto buf = pending();
    if (expected_length_ == 0) {
      // Waiting for a 13th byte delays nothing, since the shortest frame, with an empty payload,
      // has 14.
      if (buf.size() <= HEADER_LEN) {
        LOG.trace("Buffer length: {}", buf.size());
        return;
      }
      // An index found in the previous round still holds, because nothing has been consumed since.
      const auto index = next_header ? next_header : find_header(buf);
      next_header.reset();
      if (!index) {
        LOG.warn("Proto header is mismatch, drop the message, buffer: {}", hex2_bytes(buf));
        LOG.warn("header_prefix: {}", decimal_bytes(header_prefix_));
        keep_header_start();
        return;
      }
      if (*index > 0) {
        LOG.warn("Found header at index: {}, unexpected_data: {}", *index, decimal_bytes(buf.first(*index)));
        consume(*index);
        buf = pending();
      }
      // Dropping the leading bytes can leave as few as 7: a whole prefix, but not yet the length
      // at bytes 7 and 8.
      if (buf.size() < HEADER_LEN) {  // the rest of the header is still on its way
        LOG.trace("Buffer length: {}", buf.size());
        return;
      }
      const std::size_t length = HEADER_LEN + read_u16(buf, 7) + CRC_LEN;
      // The length field can say up to 65535, while the largest payload that fits is 10240 - 12 -
      // 2 = 10226 bytes.
      if (length > BUFFER_MAX_SIZE) {  // could never complete: treat as a damaged header
        LOG.error("Failed to calculate expected length, buffer: {}", hex2_bytes(buf));
        if (!resynchronise()) return;
        continue;
      }
      // Kept across calls, so the next receive skips the header search and only compares sizes.
      expected_length_ = length;
    }
    if (buf.size() < expected_length_) {
      LOG.trace("Expected length: {}, buffer length: {}", expected_length_, buf.size());
      return;
    }
    const auto frame = buf.first(expected_length_);
    const std::uint16_t expected_crc = read_u16(frame, expected_length_ - CRC_LEN);
    const std::uint16_t crc = crc16_modbus(frame.first(expected_length_ - CRC_LEN));
    if (crc != expected_crc) {
      LOG.error("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {}",
                expected_crc, crc, expected_length_, hex2_bytes(frame));
      LOG.error("CRC verification failed");
      if (!resynchronise()) return;
      continue;
    }
    LOG.trace("CRC verification passed, buffer: {}", hex2_bytes(frame));
    const auto payload = frame.subspan(HEADER_LEN, expected_length_ - HEADER_LEN - CRC_LEN);
    LOG.trace("Source module: {}, Destination module: {}, payload: {}", frame[9], frame[10], decimal_bytes(payload));
    auto outcome = parse_payload(frame[9], frame[10], payload);
    if (const auto* error = std::get_if<ProtoError>(&outcome)) {
      LOG.error("Failed to parse message, error: {}", error->debug_string());
      // Although the CRC matched, only the prefix is dropped, so the search continues inside this
      // frame's own payload.
      if (!resynchronise()) return;
      continue;
    }
    // head_ still points at this frame while the handler runs, so the handler must not call
    // receive on the same parser.
    handler_(device_id_, std::get<ParsedMessage>(outcome));
    consume(expected_length_);
    expected_length_ = 0;
    // Without another whole prefix the leftover bytes stay buffered untrimmed; a later receive
    // searches them once more than 12 are pending.
    next_header = find_header(pending());
    if (!next_header) return;
    LOG.trace("parsing next message");
  }
}

// Drops the damaged header and moves to the next header prefix. Returns whether one was found.
bool FrameParser::resynchronise() {
  expected_length_ = 0;
  // Taking the whole prefix keeps the search from finding the same header again, and it can hide
  // no other start, as 'K' stands only at its front. Each retry thus consumes at least 7 bytes,
  // which ends the loop in parse_message.
  consume(std::min(HEADER_PREFIX_LEN, buffered()));
  const auto index = find_header(pending());
  if (!index) {
    keep_header_start();
    return false;
  }
  consume(*index);
  return true;
}

// Drops the buffer but for its longest tail that may be the start of a header prefix cut off
// by the notification boundary.
void FrameParser::keep_header_start() {
  const auto buf = pending();
  // Six bytes at most, since a whole prefix would already have been found. A 20-byte buffer ending
  // in "KVT" keeps 3 bytes and drops 17.
  std::size_t keep = std::min(HEADER_PREFIX_LEN - 1, buf.size());
  while (keep > 0 && !begins_header(buf.last(keep))) --keep;
  consume(buf.size() - keep);
  expected_length_ = 0;
}

}  // namespace restiva_sdk::proto
