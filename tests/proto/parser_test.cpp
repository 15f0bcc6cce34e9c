// The frame parser: framing edge cases, resynchronisation, the decoding table, and a property
// test over random streams and chunkings.
#include <deque>
#include <mutex>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "proto/msg_parser.hpp"
#include "support/frames.hpp"

namespace restiva_sdk::proto {
namespace {

using restiva_test::Bytes;
using restiva_test::concat;
using restiva_test::make_frame;
using restiva_test::reply_frame;

// Checks FrameParser by feeding it hand-cut chunks and comparing three things: the messages handed
// to its callback, the bytes still buffered and the log lines. The helpers build frames, cut them
// and fill gaps with noise, and a rig joins a parser to a log sink and an output list. Frames pass
// through receive in pieces, and each decoded message comes back as a short text, so order, loss
// and duplicates all show in one comparison. The last test repeats this on long random streams
// from a fixed seed.
Bytes noise(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0x30 + (seed + i * 13) % 20);  // never 'K'
  return out;
}

// The range is half-open, so slice(b, 0, 9) and slice(b, 9, b.size()) together give b again. There
// is no bounds check: from must not exceed to, and to must not exceed the size.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// "Mcu2App#<msg_id>" for each decoded message, in order.
std::string describe(const ParsedMessage& m) {
  // The generic lambda is compiled for each alternative of the variant, so a new message type
  // needs a msg_id that converts to this type.
  std::uint32_t id = std::visit([](const auto& msg) { return msg.msg_id; }, m);
  return fmt::format("{}#{}", direction_name(m), id);
}

// Member order matters: the sink comes before the scope that uses it, and the output list before
// the parser whose callback fills it. That callback captures this, so a copied or moved rig would
// still write to the old one.
struct ParserRig {
  explicit ParserRig(std::uint8_t project = 2)
      : parser("dev", project, [this](const std::string&, const ParsedMessage& m) { out.push_back(describe(m)); }) {}
  // One receive call per list element, so the commas in a test are the chunk borders the parser
  // sees.
  void feed(std::initializer_list<Bytes> chunks) {
    for (const auto& c : chunks) parser.receive(c);
  }
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scope{logs};
  std::vector<std::string> out;
  FrameParser parser;
};

using Strings = std::vector<std::string>;

TEST(FrameParser, FramingCases) {
  const Bytes a = reply_frame(1), b = reply_frame(2, "owner");
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    Strings out;
    std::size_t left;  // bytes still buffered
  };
  // The last column catches a parser that delivers the right messages but keeps stale bytes, or
  // throws away the start of an unfinished frame.
  const Case cases[] = {
      {"exactly twelve bytes wait", {slice(a, 0, 12)}, {}, 12},
      {"split in two", {slice(b, 0, 9), slice(b, 9, b.size())}, {"Mcu2App#2"}, 0},
      {"split in three, first holds five bytes", {slice(b, 0, 5), slice(b, 5, 14), slice(b, 14, b.size())}, {"Mcu2App#2"}, 0},
      {"two frames in one chunk", {concat({a, b})}, {"Mcu2App#1", "Mcu2App#2"}, 0},
      {"noise then frame", {concat({noise(3), b})}, {"Mcu2App#2"}, 0},
      {"noise without header dropped", {noise(20)}, {}, 0},
      // A header split right after noise waits for its rest ...
      {"noise then ten header bytes", {concat({noise(5), slice(b, 0, 10)}), slice(b, 10, b.size())}, {"Mcu2App#2"}, 0},
      // ... a header start at the tail of a chunk without header is kept ...
      {"noise ending in a header start", {concat({noise(20), slice(b, 0, 5)}), slice(b, 5, b.size())}, {"Mcu2App#2"}, 0},
      // ... and a length that cannot fit the buffer does not swallow what follows.
      {"oversized length then frame",
       {concat({[] { Bytes h = make_frame(Bytes(30, 0)); h[7] = 0x20, h[8] = 0x4E; return h; }(), b})},  // 20000
       {"Mcu2App#2"},
       0},
      {"flipped payload byte then frame", {concat({[&] { Bytes d = b; d[14] ^= 0x40; return d; }(), a})}, {"Mcu2App#1"}, 0},
      // A header may carry any of the three model codes, whatever the parser was made for.
      {"vela and sonnet frames", {concat({reply_frame(7, "", 7), reply_frame(15, "", 15)})}, {"Mcu2App#7", "Mcu2App#15"}, 0},
      {"unknown model code is noise", {reply_frame(3, "", 3)}, {}, 0},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, because the first one ends with twelve bytes buffered that would
    // run into the next stream.
    ParserRig rig;
    for (const auto& chunk : c.chunks) rig.parser.receive(chunk);
    EXPECT_EQ(rig.out, c.out) << c.name;
    EXPECT_EQ(rig.parser.buffered(), c.left) << c.name;
  }
}

TEST(FrameParser, LogsOfDamageAndResynchronisation) {
  const Bytes b = reply_frame(2, "owner");
  {
    ParserRig rig;
    rig.feed({noise(20)});
    EXPECT_EQ(rig.logs.count(fmt::format("Proto header is mismatch, drop the message, buffer: {}",
                                         restiva::log::hex2_bytes(noise(20)))),
              1u);
    // The prefix starts with 75, which is 'K'. Noise bytes lie between 48 and 67, so none of the
    // twenty can pass for a header start.
    EXPECT_EQ(rig.logs.count("header_prefix: [75, 86, 84, 81, 2, 2, 1]"), 1u);
  }
  {
    ParserRig rig;
    rig.feed({concat({noise(3), b})});
    // The index equals the length of the noise. With seed 1 the three offsets are 1, 14 and 27 %
    // 20 = 7, and adding 48 gives 49, 62 and 55.
    EXPECT_EQ(rig.logs.count("Found header at index: 3, unexpected_data: [49, 62, 55]"), 1u);
  }
  {
    ParserRig rig;
    Bytes damaged = b;
    // Byte 14 lies behind the twelve header bytes, so header and length stay valid and only the
    // checksum can reveal the damage.
    damaged[14] ^= 0x40;
    rig.feed({damaged});
    // The checksum sits in the last two bytes, low byte first: 0x34 followed by 0x12 reads as
    // 0x1234. The shift binds tighter than the OR, so no parentheses are needed.
    const std::uint16_t stored = damaged[damaged.size() - 2] | damaged[damaged.size() - 1] << 8;
    // The checksum covers everything before its own two bytes, header included.
    const std::uint16_t computed = restiva_test::reference_crc(std::span(damaged).first(damaged.size() - 2));
    EXPECT_EQ(rig.logs.count(fmt::format("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, "
                                         "expected_length: {}, buffer: {}",
                                         stored, computed, damaged.size(), restiva::log::hex2_bytes(damaged))),
              1u);
    EXPECT_EQ(rig.logs.count("CRC verification failed"), 1u);
  }
  {
    ParserRig rig;
    Bytes header = slice(b, 0, 12);
    // The length field is little-endian: 0x20 here and 0x4E in the next byte make 0x4E20, far
    // above the 10240 bytes the buffer can hold.
    header[7] = 0x20;
    header[8] = 0x4E;  // 20000
    // Thirteen bytes in all. A header of exactly twelve bytes simply stays buffered, as
    // FramingCases shows.
    const Bytes buffer = concat({header, noise(1)});
    rig.feed({buffer});
    EXPECT_EQ(rig.logs.count(fmt::format("Failed to calculate expected length, buffer: {}", restiva::log::hex2_bytes(buffer))), 1u);
    EXPECT_EQ(rig.parser.buffered(), 0u);
  }
  {
    ParserRig rig;
    // The inner Bytes{} is needed: an empty list would make feed loop zero times and receive would
    // not be called.
    rig.feed({Bytes{}});
    EXPECT_EQ(rig.logs.count("Data should not be empty"), 1u);
  }
}

// A reply frame of exactly `size` bytes.
Bytes reply_frame_of_size(std::size_t size) {
  // Searches upward from a text 30 bytes shorter than the frame, for 10240 from 10210, and returns
  // only on an exact hit. The size must be at least 30, as the subtraction is unsigned, and must
  // be one that some text length produces.
  for (std::size_t uid = size - 30;; ++uid) {
    Bytes f = reply_frame(9, std::string(uid, 'u'));
    if (f.size() == size) return f;
  }
}

TEST(FrameParser, OverflowEmptiesBufferAndDropsData) {
  ParserRig rig;
  const Bytes big = reply_frame_of_size(BUFFER_MAX_SIZE);
  rig.feed({slice(big, 0, 10000)});
  EXPECT_EQ(rig.parser.buffered(), 10000u);
  // 241 more bytes, one more than fits, are refused and the buffer emptied ...
  rig.feed({concat({slice(big, 10000, big.size()), noise(1)})});
  EXPECT_EQ(rig.logs.count("Buffer is out of space. (BUFFER_MAX_SIZE = 10240), buffer length: 10000, data len: 241"), 1u);
  EXPECT_EQ(rig.parser.buffered(), 0u);
  // The refused chunk began with the 240 bytes that would have completed the frame, yet nothing
  // comes out: a chunk that does not fit is dropped whole, not filled up to the limit.
  EXPECT_TRUE(rig.out.empty());
  // ... while 240 more complete the largest frame there is.
  ParserRig fits;
  // 10000 + 240 is exactly 10240, so the limit is inclusive.
  fits.feed({slice(big, 0, 10000), slice(big, 10000, big.size())});
  EXPECT_EQ(fits.out, (Strings{"Mcu2App#9"}));
}

// The source and destination bytes of the header choose the message type the payload is decoded
// as. Four pairs are accepted. The others show which error wins: 2 to 1 fails as a pair, although
// each number is valid in another row, and 0 to 0 is blamed on the destination.
TEST(FrameParser, DirectionTable) {
  using nocturne::encode;
  const Bytes main_app = encode(nocturne::MainApp{.msg_id = 4});
  struct Case {
    std::uint8_t source, destination;
    Bytes payload;
    Strings out;
    std::string error;  // logged ProtoError, if any
  };
  const Case cases[] = {
      {2, 0, main_app, {"Mcu2App#4"}, ""},
      {1, 0, encode(nocturne::BtApp{.msg_id = 4}), {"Bt2App#4"}, ""},
      {5, 1, encode(nocturne::AppBt{.msg_id = 4}), {"App2Bt#4"}, ""},
      {0, 2, encode(nocturne::AppMain{.msg_id = 4}), {"App2Mcu#4"}, ""},
      {2, 1, main_app, {}, "InvalidModule(Nocturne, 2, 1)"},
      {3, 0, main_app, {}, "InvalidSourceModule(Nocturne, 3)"},
      {0, 3, main_app, {}, "InvalidDestinationModule(Nocturne, 3)"},
      {0, 0, main_app, {}, "InvalidDestinationModule(Nocturne, 0)"},
  };
  for (const auto& c : cases) {
    ParserRig rig(7);  // the model code of the errors is always the default one
    rig.feed({make_frame(c.payload, c.source, c.destination, 7)});
    // The casts print numbers; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(rig.out, c.out) << int(c.source) << "->" << int(c.destination);
    if (!c.error.empty()) {
      EXPECT_EQ(rig.logs.count("Failed to parse message, error: " + c.error), 1u) << c.error;
    }
  }
  ParserRig rig;
  const Bytes garbage{0x0A, 0x05, 0x01};  // a length running past the end
  // The frame around the garbage is well formed, so the failure comes from decoding the payload
  // and not from framing.
  rig.feed({make_frame(garbage, 2, 0)});
  EXPECT_EQ(rig.logs.count("Decoding error for type proto::nocturne::MainApp: [10, 5, 1]", "restiva_sdk::proto::enums"), 1u);
  EXPECT_TRUE(rig.logs.contains("Failed to parse message, error: DecodingError("));
}

// Valid frames mixed with noise and damaged frames, cut at random points into chunks of 1 to 514
// bytes: exactly the valid frames come out, in order.
TEST(FrameParser, RandomStreamsYieldExactlyTheValidFramesInOrder) {
  restiva::log::CaptureSink logs(restiva::log::Level::Off);
  restiva::log::ScopedSink scope(logs);
  // The fixed seed makes a failing round repeatable. The distribution's algorithm is left to the
  // standard library, so another library may draw different streams.
  std::mt19937 rng(20240601);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 40; ++round) {
    const std::string device = fmt::format("prop-{}", round);
    Strings out;
    FrameParser parser(device, 2, [&out](const std::string& id, const ParsedMessage& m) {
      out.push_back(id + ":" + describe(m));
    });
    Bytes stream;
    Strings expected;
    for (int i = 0; i < 60; ++i) {
      // Ids do not repeat across rounds: round 3, frame 7 gives 3007. A lost, doubled or swapped
      // frame is therefore visible in the output.
      const std::uint32_t id = static_cast<std::uint32_t>(round * 1000 + i);
      const std::uint8_t project = std::array<std::uint8_t, 3>{2, 7, 15}[pick(0, 2)];
      // At most 400 text bytes, so the 520 noise bytes added at the end can fill up a cut-off
      // frame. Raising this limit means raising that one too.
      Bytes frame = reply_frame(id, std::string(static_cast<std::size_t>(pick(0, 400)), 'x'), project);
      // Break leads to the push into expected, while continue skips it by going on with the next
      // frame. Picks 0, 4 and 5 are the valid ones, about half of all frames.
      switch (pick(0, 5)) {
        case 0: stream.insert(stream.end(), frame.begin(), frame.end()), stream = concat({stream, noise(pick(1, 40), i)}); break;
        // Starting at byte 12 leaves the header and its length intact, and XOR with a non-zero
        // mask is certain to change the byte.
        case 1: frame[static_cast<std::size_t>(pick(12, static_cast<int>(frame.size()) - 1))] ^= 0x21; stream = concat({stream, frame}); continue;
        // Keeps at least one byte and loses at least one. The bytes of the next frame can then be
        // counted into this one, and that next frame must still come out.
        case 2: frame.resize(static_cast<std::size_t>(pick(1, static_cast<int>(frame.size()) - 1))); stream = concat({stream, frame}); continue;
        case 3: frame[0] = 'k'; stream = concat({stream, frame}); continue;
        default: stream = concat({stream, frame}); break;
      }
      expected.push_back(fmt::format("{}:Mcu2App#{}", device, id));
    }
    // Idle-line noise at the end completes any cut-off frame still waiting for its length.
    stream = concat({stream, noise(520, 3)});
    // The last chunk is shortened to what remains, so at lands exactly on the end of the stream.
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(pick(1, 514)), stream.size() - at);
      parser.receive(std::span(stream).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(out, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace restiva_sdk::proto
