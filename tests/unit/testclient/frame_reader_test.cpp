// The shared test client's reading of server frames and handshake responses: what the soak
// test and the benchmarks count and check is only as good as this.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "split.hpp"
#include "ws_test_client.hpp"

namespace wsc::testclient {
namespace {

// A frame as the server sends it: unmasked, compressed when `deflate`.
std::string serverFrame(std::uint8_t opcode, const std::string& payload, bool deflate = false) {
  // 0x80 marks the final fragment, and 0xC0 adds RSV1, the bit by which permessage-deflate marks a
  // compressed message. A compressed binary message so starts with 0xC2, a plain one with 0x82.
  if (deflate) return frameBytes(static_cast<std::uint8_t>(0xC0 | opcode), deflateRaw(payload), false);
  return frameBytes(static_cast<std::uint8_t>(0x80 | opcode), payload, false);
}

// The type byte is part of the payload, so it is compressed together with the output that follows
// it.
std::string v2Message(char type, const std::string& payload, bool deflate = false) {
  return serverFrame(2, std::string(1, type) + payload, deflate);
}

// A close payload starts with its code, high byte first: 1000 is 0x03E8 and goes out as 0x03,
// 0xE8, before the reason "bye". It is left uncompressed even in compressed streams, as control
// frames must be.
std::string serverClose(std::uint16_t code) {
  return serverFrame(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + "bye");
}

bool feedAll(FrameReader& r, std::string_view bytes) {
  return r.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(FrameReaderV2, CountsOutputPayloadsOnlyAtEverySplit) {
  for (bool deflate : {false, true}) {
    // The type bytes "o" and "x" must count neither as terminal bytes nor as the watched byte;
    // a type it does not know is skipped. The second output needs a 2-byte length.
    const std::string out1 = "hello ooo\r\n", out2(300, 'o');
    // Four messages and a close frame. The 'z' message adds to messages() although its content is
    // skipped, and the close frame does not. The outputs have 11 and 300 bytes, so 311 are
    // expected, with 4 + 300 = 304 hits.
    const std::string stream = v2Message('o', out1, deflate) + v2Message('z', "ooo", deflate) +
                               v2Message('o', out2, deflate) + v2Message('x', "exit 0", deflate) +
                               serverClose(1000);
    atEverySplit(stream, [&](std::string_view a, std::string_view b, std::size_t cut) {
      // A new reader for each cut, with the watched byte set before the first feed, so that no
      // count carries over from another cut or misses early output.
      FrameReader r(deflate, Protocol::v2);
      r.watch('o');
      // A failed ASSERT returns from the lambda only, so the remaining cuts are still tried. The
      // second part is not fed if the first was refused.
      ASSERT_TRUE(feedAll(r, a) && feedAll(r, b)) << r.fault() << " deflate " << deflate << " cut " << cut;
      EXPECT_EQ(r.terminalBytes(), out1.size() + out2.size());
      EXPECT_EQ(r.hits(), std::count(out1.begin(), out1.end(), 'o') + std::count(out2.begin(), out2.end(), 'o'));
      EXPECT_EQ(r.messages(), 4u);
      ASSERT_TRUE(r.ending().has_value());
      EXPECT_EQ(*r.ending(), "exit 0");
      EXPECT_TRUE(r.closed());
      EXPECT_EQ(r.closeCode(), 1000);
    });
  }
}

// Each stream is fed whole to a reader of its own. Size limits are tried from both sides, at the
// largest good size and one byte above it, so a limit moved by one shows up.
TEST(FrameReader, RefusesStreamsThatBreakTheirProtocol) {
  struct Case {
    const char* what;
    Protocol protocol;
    bool deflate;
    std::string stream;
    std::string fault;  // empty: the stream is good
  };
  // The limit covers the output without its type byte. One byte too many therefore gives a frame
  // of 65537 + 1 = 65538 bytes, the number in the uncompressed fault, whereas the inflated one
  // names just the limit of 65536.
  const std::string full(v2MaxOutput, 'a'), over(v2MaxOutput + 1, 'a');
  const std::vector<Case> cases = {
      {"plain: 1024 bytes", Protocol::plain, false, serverFrame(1, std::string(1024, 'a')), ""},
      {"plain: 1025 bytes", Protocol::plain, false, serverFrame(1, std::string(1025, 'a')), "message of 1025 bytes"},
      {"plain: 1025 bytes inflated", Protocol::plain, true, serverFrame(1, std::string(1025, 'a'), true),
       "message of more than 1024 bytes"},
      {"plain: binary output", Protocol::plain, false, serverFrame(2, "a"), "unexpected opcode 2"},
      {"v2: text output", Protocol::v2, false, serverFrame(1, "oa"), "unexpected opcode 1"},
      {"v2: the largest output", Protocol::v2, false, v2Message('o', full), ""},
      {"v2: output over the largest", Protocol::v2, false, v2Message('o', over), "message of 65538 bytes"},
      {"v2: output over the largest, inflated", Protocol::v2, true, v2Message('o', over, true),
       "output message of more than 65536 bytes"},
      {"v2: output without output", Protocol::v2, false, v2Message('o', ""), "an output message without output"},
      {"v2: no type byte", Protocol::v2, false, serverFrame(2, ""), "a message without a type byte"},
      {"v2: output after the end", Protocol::v2, false, v2Message('x', "exit 0") + v2Message('o', "a"),
       "a message after the end message"},
      {"v2: a second end", Protocol::v2, false, v2Message('x', "") + v2Message('x', ""),
       "a message after the end message"},
      {"v2: output after the close", Protocol::v2, false, serverClose(1000) + v2Message('o', "a"),
       "a message after the close frame"},
      {"v2: uncompressed with compression on", Protocol::v2, true, v2Message('o', "a"),
       "uncompressed frame with compression on"},
  };
  for (const Case& c : cases) {
    FrameReader r(c.deflate, c.protocol);
    // feed() must return false exactly when a fault is expected, and the next line checks that a
    // good stream leaves fault() empty.
    EXPECT_EQ(feedAll(r, c.stream), c.fault.empty()) << c.what;
    EXPECT_EQ(r.fault(), c.fault) << c.what;
  }
}

// The deflate and protocol fields say what the client asked for, and the head is what it got back.
// Both directions count: a subprotocol nobody offered is as much a fault as an offered one left
// out.
TEST(HandshakeFault, SubprotocolSelectedExactlyWhenOffered) {
  const std::string status = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string v2 = "Sec-WebSocket-Protocol: wsconsole.v2\r\n";
  const std::string deflate = "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n";
  struct Case {
    const char* what;
    std::string head;
    bool deflate;
    Protocol protocol;
    std::string fault;
  };
  // Each header piece ends its own line, so the pieces join in any order and the last "\r\n"
  // closes the head. The subprotocol line has one accepted place, after the accept value and
  // before the extensions. Its value is compared with case, so WSCONSOLE.V2 counts as another
  // subprotocol.
  const std::vector<Case> cases = {
      {"plain", status + accept + "\r\n", false, Protocol::plain, ""},
      {"plain, a subprotocol unasked", status + accept + v2 + "\r\n", false, Protocol::plain,
       "a subprotocol selected unasked"},
      {"v2", status + accept + v2 + "\r\n", false, Protocol::v2, ""},
      {"v2 with compression", status + accept + v2 + deflate + "\r\n", true, Protocol::v2, ""},
      {"v2 offered, none selected", status + accept + deflate + "\r\n", true, Protocol::v2,
       "wsconsole.v2 was not selected"},
      {"v2 offered, another selected", status + accept + "Sec-WebSocket-Protocol: WSCONSOLE.V2\r\n\r\n", false,
       Protocol::v2, "another subprotocol selected: Sec-WebSocket-Protocol: WSCONSOLE.V2"},
      {"v2 after the extensions", status + accept + deflate + v2 + "\r\n", true, Protocol::v2,
       "the subprotocol line out of its place"},
      {"v2 before the accept value", status + v2 + accept + "\r\n", false, Protocol::v2,
       "the subprotocol line out of its place"},
  };
  for (const Case& c : cases) EXPECT_EQ(handshakeFault(c.head, c.deflate, c.protocol), c.fault) << c.what;
}

}  // namespace
}  // namespace wsc::testclient
