// The frame reader fed the same stream split at every byte: the network may cut anywhere.
#include "websocket/frame.hpp"

#include <gtest/gtest.h>

#include "../../common/split.hpp"
#include "harness.hpp"

namespace wsc::websocket::frame {
namespace {

using testclient::frameBytes;
using testing::malformedFrames;

// Drives the reader as the connection does: unconsumed bytes stay in front of the next
// chunk. Returns what it saw, one line per event.
std::vector<std::string> run(const std::vector<std::string_view>& chunks, std::size_t limit = maxMessageSize,
                             bool compression = true) {
  Reader reader(compression, limit);
  std::vector<std::string> seen;
  std::string pending, message;
  for (auto chunk : chunks) {
    pending.append(chunk);
    std::string_view in(pending);
    for (;;) {
      auto event = reader.feed(in, message);
      if (event == Reader::Event::NeedMore) break;
      if (event == Reader::Event::Message) {
        seen.push_back("message " + std::to_string(reader.messageKind()) + (reader.messageCompressed() ? " z " : " ") +
                       message);
        message.clear();
      } else if (event == Reader::Event::Control) {
        seen.push_back("control " + std::to_string(reader.opcode()) + " " + std::string(reader.control()));
      } else {
        seen.push_back(event == Reader::Event::Fault ? "fault " + reader.fault()
                       : event == Reader::Event::TooBig ? "too big"
                                                          : "length too large");
        return seen;
      }
    }
    pending.erase(0, pending.size() - in.size());
  }
  return seen;
}

// A 64-bit length field for a short payload, which a client may send though it is not minimal.
std::string longForm(std::uint8_t first, std::string_view payload) {
  std::string f = frameBytes(first, payload, true, std::nullopt, 0x01020304);
  std::string out = f.substr(0, 1) + "\xFF" + std::string(7, '\0') + static_cast<char>(payload.size());
  return out + f.substr(2);
}

TEST(FrameReader, GivesTheSameEventsWhereverTheStreamIsSplit) {
  const std::string big(300, 'b');
  const std::string stream = frameBytes(0x01, "frag") + frameBytes(0x89, "ping!") + frameBytes(0x00, "ment") +
                             frameBytes(0x8A, "") + frameBytes(0x80, "ed") + frameBytes(0x82, "") +
                             frameBytes(0xC1, "squeezed") + frameBytes(0x82, big, true, std::nullopt, 0xA5A5A5A5) +
                             longForm(0x81, "long form") + frameBytes(0x88, std::string("\x03\xE8", 2));
  const std::vector<std::string> expected = {
      "control 9 ping!",   "control 10 ",        "message 1 fragmented", "message 2 ", "message 1 z squeezed",
      "message 2 " + big,  "message 1 long form", "control 8 \x03\xE8",
  };
  ASSERT_EQ(run({stream}), expected);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    std::string_view s(stream);
    ASSERT_EQ(run({s.substr(0, cut), s.substr(cut)}), expected) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(run(bytes), expected);
}

// The connection's table of malformed frames, on the reader alone: the same fault and nothing
// before it (or, for a close payload the connection refuses, the close frame), wherever the
// network cuts the stream.
TEST(FrameReader, RefusesEachMalformedFrameWhereverTheStreamIsSplit) {
  for (const auto& c : malformedFrames()) {
    const std::vector<std::string> expected = {c.closePayload.empty() ? "fault " + c.fault
                                                                      : "control 8 " + c.closePayload};
    atEverySplit(c.frames, [&](std::string_view first, std::string_view second, std::size_t cut) {
      EXPECT_EQ(run({first, second}, maxMessageSize, c.compression), expected) << c.fault << ", cut at " << cut;
    });
  }
}

TEST(FrameReader, RefusesAMessagePastTheLimitBeforeReadingIt) {
  EXPECT_EQ(run({frameBytes(0x81, std::string(100, 'x'))}, 100), std::vector<std::string>{"message 1 " + std::string(100, 'x')});
  // The header alone decides: no payload byte has arrived.
  EXPECT_EQ(run({frameBytes(0x81, std::string(101, 'x')).substr(0, 8)}, 100), std::vector<std::string>{"too big"});
  // Fragments count together.
  EXPECT_EQ(run({frameBytes(0x01, std::string(60, 'x')) + frameBytes(0x80, std::string(41, 'x'))}, 100),
            std::vector<std::string>{"too big"});
}

TEST(ClosePayload, CarriesTheCodeAndAReasonCutToFit) {
  EXPECT_EQ(closePayload(1005, "ignored"), "");
  EXPECT_EQ(closePayload(1000, ""), std::string("\x03\xE8", 2));
  EXPECT_EQ(closePayload(1002, "bad MASK"), std::string("\x03\xEA", 2) + "bad MASK");
  const std::string payload = closePayload(4999, std::string(200, 'r'));
  EXPECT_EQ(payload, std::string("\x13\x87", 2) + std::string(123, 'r'));
}

}  // namespace
}  // namespace wsc::websocket::frame
