// What a wsconsole.v2 client's message means, byte for byte, and how the output window
// answers acknowledgements and window changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "server/ws/v2/message.hpp"
#include "server/ws/v2/window.hpp"

namespace wsc::server::ws::v2 {
namespace {

using Type = ClientMessage::Type;

// Takes the literal's length from the compiler, so zero bytes inside it survive. Converting a
// plain literal to std::string stops at the first zero: "\x00" would become an empty message and
// test Type::Empty, where "\x00"_b is a message of one byte.
std::string operator""_b(const char* s, std::size_t n) { return std::string(s, n); }

// Turns a type into text so that a failed comparison prints two readable names. A new enumerator
// needs a case here, or it shows up as "?" and compares equal to any other type without one.
const char* typeName(Type t) {
  switch (t) {
    case Type::Input: return "Input";
    case Type::Resize: return "Resize";
    case Type::Ack: return "Ack";
    case Type::Window: return "Window";
    case Type::Keepalive: return "Keepalive";
    case Type::Grace: return "Grace";
    case Type::Resume: return "Resume";
    case Type::Hints: return "Hints";
    case Type::Empty: return "Empty";
    case Type::Fault: return "Fault";
  }
  return "?";
}

// The first byte picks the type and everything after it is the payload, so "ils\r" gives Input
// with "ls\r". Payloads the session or a handler judges later, such as "r80x24", must come through
// here without a fault.
TEST(V2Message, TypesCarryTheirPayloadUnchanged) {
  struct Case {
    std::string msg;
    Type type;
    std::string payload;
  } cases[] = {
      {"", Type::Empty, ""},
      {"i", Type::Input, ""},
      {"ils\r", Type::Input, "ls\r"},
      {"i_zekresize80,24", Type::Input, "_zekresize80,24"},  // no prefix is looked for inside input
      {"i\x00\xff\x1b[A"_b, Type::Input, "\x00\xff\x1b[A"_b},
      {"iw16384", Type::Input, "w16384"},
      {"r120,40", Type::Resize, "120,40"},
      {"r", Type::Resize, ""},  // its grammar is the resize handler's: dropped there
      {"r80x24", Type::Resize, "80x24"},
      {"k", Type::Keepalive, ""},
      {"kanything \xff"_b, Type::Keepalive, "anything \xff"_b},
      {"s", Type::Resume, ""},  // whether it is in place is for the session to say
      {"sabc,1", Type::Resume, "abc,1"},
      {"h", Type::Hints, ""},  // no hints at all
      {"het", Type::Hints, "et"},
      {"hzzqEeTt", Type::Hints, "zzqEeTt"},  // letters this server does not know are kept for it to ignore
      {"h" + std::string(32, 'x'), Type::Hints, std::string(32, 'x')},
  };
  for (const Case& c : cases) {
    const ClientMessage m = parseClientMessage(c.msg);
    EXPECT_STREQ(typeName(m.type), typeName(c.type)) << c.msg;
    EXPECT_EQ(m.payload, c.payload) << c.msg;
  }
}

// Each row is checked twice, by parseNumber alone and behind the letter of an acknowledgement, so
// both must agree on what a number is. Leading zeros are allowed up to 20 digits in total, the
// length of the largest 64-bit value.
TEST(V2Message, NumbersAreAsciiDigitsBelowTwoToTheSixtyFour) {
  // This is 18446744073709551615. The row one above it must be refused, since wrapping round would
  // turn it into 0.
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string digits;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"00000000000000000001", 1},             // 20 digits
      {"000000000000000000001", std::nullopt},  // 21 digits, whatever their value
      {"18446744073709551615", max},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"1,2", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"\xef\xbc\x91", std::nullopt},  // FULLWIDTH DIGIT ONE
      {"1\x00"_b, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseNumber(c.digits), c.value) << c.digits;
    const ClientMessage ack = parseClientMessage("a" + c.digits);
    // Tests whether a number is expected, not whether it is nonzero: the row "0" holds a value and
    // belongs in this branch.
    if (c.value) {
      EXPECT_EQ(ack.type, Type::Ack) << c.digits;
      EXPECT_EQ(ack.value, *c.value) << c.digits;
    } else {
      EXPECT_EQ(ack.fault, "wsconsole.v2: malformed acknowledgement") << c.digits;
    }
  }
}

// The rows also fix the order of the checks: a number must parse before its range is looked at. So
// 18446744073709551615 is a window out of range, while one more no longer fits in 64 bits and is
// malformed. An unknown type is reported by its first byte alone, in two lowercase hex digits:
// "A5" gives 0x41.
TEST(V2Message, FaultsNameTheirCause) {
  struct Case {
    std::string msg;
    const char* fault;
  } cases[] = {
      {"x", "wsconsole.v2: unknown message type 0x78"},
      {"o", "wsconsole.v2: unknown message type 0x6f"},  // the server's type, not the client's
      {"I", "wsconsole.v2: unknown message type 0x49"},  // types are case-sensitive
      {"A5", "wsconsole.v2: unknown message type 0x41"},
      {"\x00"_b, "wsconsole.v2: unknown message type 0x00"},
      {"\xff", "wsconsole.v2: unknown message type 0xff"},
      {"_zekresize80,24", "wsconsole.v2: unknown message type 0x5f"},
      {"a", "wsconsole.v2: malformed acknowledgement"},
      {"a-1", "wsconsole.v2: malformed acknowledgement"},
      {"w", "wsconsole.v2: malformed window"},
      {"w1k", "wsconsole.v2: malformed window"},
      {"w+16384", "wsconsole.v2: malformed window"},
      {"w18446744073709551616", "wsconsole.v2: malformed window"},
      {"w0", "wsconsole.v2: window out of range"},
      {"w16383", "wsconsole.v2: window out of range"},
      {"w16777217", "wsconsole.v2: window out of range"},
      {"w18446744073709551615", "wsconsole.v2: window out of range"},
      {"g", "wsconsole.v2: malformed grace period"},
      {"g-1", "wsconsole.v2: malformed grace period"},
      {"g1.5", "wsconsole.v2: malformed grace period"},
      {"g60s", "wsconsole.v2: malformed grace period"},
      {"g18446744073709551616", "wsconsole.v2: malformed grace period"},
      {"G60", "wsconsole.v2: unknown message type 0x47"},
      {"h" + std::string(33, 'e'), "wsconsole.v2: malformed hints"},
      {"he t", "wsconsole.v2: malformed hints"},
      {"he,t", "wsconsole.v2: malformed hints"},
      {"he1", "wsconsole.v2: malformed hints"},
      {"het\n", "wsconsole.v2: malformed hints"},
      {"he\x00"_b, "wsconsole.v2: malformed hints"},
      {"h\xc3\xa9", "wsconsole.v2: malformed hints"},  // a letter, but not an ASCII one
      {"h@[`{", "wsconsole.v2: malformed hints"},       // the bytes beside the letters
      {"H", "wsconsole.v2: unknown message type 0x48"},
  };
  for (const Case& c : cases) {
    const ClientMessage m = parseClientMessage(c.msg);
    EXPECT_EQ(m.type, Type::Fault) << c.msg;
    EXPECT_EQ(m.fault, c.fault) << c.msg;
  }
}

// Both bounds are inclusive: 16384 and 16777216 pass here, while 16383 and 16777217 are faults in
// the table above. A leading zero does not change the value.
TEST(V2Message, WindowBoundsAreAccepted) {
  for (const auto& [msg, value] : {std::pair{"w16384", minWindow}, std::pair{"w016777216", maxWindow},
                                   std::pair{"w262144", defaultWindow}}) {
    const ClientMessage m = parseClientMessage(msg);
    EXPECT_EQ(m.type, Type::Window) << msg;
    EXPECT_EQ(m.value, value) << msg;
  }
}

// A period too long is lowered to 600 seconds instead of refused, so 601 and the largest 64-bit
// number both give 600. Zero stays zero. A number that does not fit in 64 bits is still a fault,
// as it fails to parse before the ceiling applies.
TEST(V2Message, GracePeriodsAboveTheCeilingAreTakenAsTheCeiling) {
  for (const auto& [msg, seconds] : {std::pair{"g0", 0}, std::pair{"g1", 1}, std::pair{"g0600", 600},
                                     std::pair{"g601", 600}, std::pair{"g18446744073709551615", 600}}) {
    const ClientMessage m = parseClientMessage(msg);
    EXPECT_EQ(m.type, Type::Grace) << msg;
    EXPECT_EQ(m.value, static_cast<std::uint64_t>(seconds)) << msg;
  }
}

// parseResume takes the whole message with its leading "s", not the payload that
// parseClientMessage leaves. Each two hex digits make one byte in the order written, so the 64
// digits fill 32 bytes: digits 2 and 3, "11", become identity[1], and the final "df" becomes
// identity[31].
TEST(V2Message, ResumeRequestIsAnIdentityInLowercaseHexACommaAndACount) {
  const std::string id = "00112233445566778899aabbccddeeff0123456789abcdef02468ace13579bdf";
  const auto r = parseResume("s" + id + ",1048576");
  // Stops the test here if nothing was parsed, because the lines below read through r.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 1048576u);
  EXPECT_EQ(r->identity[0], 0x00);
  EXPECT_EQ(r->identity[1], 0x11);
  EXPECT_EQ(r->identity[15], 0xff);
  EXPECT_EQ(r->identity[31], 0xdf);
  EXPECT_EQ(identityText(r->identity), id);
  EXPECT_EQ(parseResume("s" + id + ",0")->count, 0u);
  EXPECT_EQ(parseResume("s" + id + ",18446744073709551615")->count, 18446744073709551615u);

  std::string upper = id;
  // Position 20 holds an "a", so the identity keeps its numeric value and only the case of one
  // digit differs.
  upper[20] = 'A';
  const std::string malformed[] = {
      "",
      "s",
      "s" + id,
      "s" + id + ",",
      "s" + id + "1",
      "s" + id + ",1,",
      "s" + id + ",-1",
      "s" + id + ", 1",
      "s" + id + ",18446744073709551616",
      "s" + id.substr(1) + ",1",     // 63 digits
      "s" + id + "0,1",              // 65
      "s" + upper + ",1",            // digits are lowercase
      "s" + id.substr(0, 63) + "g,1",
      "s " + id + ",1",
      "S" + id + ",1",
      "i" + id + ",1",
      "s" + id.substr(0, 32) + "," + id.substr(32) + "1",
  };
  for (const std::string& msg : malformed) EXPECT_FALSE(parseResume(msg)) << msg;
}

// Room is the window less what was sent and not acknowledged, and stops at zero instead of
// wrapping. After 262000 and 150 bytes, 262150 are outstanding, 6 over the window. Acknowledging
// 1000 leaves 261150, hence a room of 994.
TEST(V2Window, ReadsOnlyWhileTheUnacknowledgedOutputIsBelowTheWindow) {
  OutputWindow w;
  EXPECT_EQ(w.room(), 262144u);  // until the client chooses
  w.sent(262000);
  EXPECT_EQ(w.room(), 144u);
  w.sent(150);  // a character cut at the edge went out whole
  EXPECT_EQ(w.room(), 0u);
  // Acknowledgements carry the running total received, not an increment. An empty result means
  // accepted; otherwise the result is the fault text.
  EXPECT_EQ(w.acknowledge(1000), std::nullopt);
  EXPECT_EQ(w.room(), 994u);
  EXPECT_EQ(w.acknowledge(999), std::nullopt);  // late: ignored
  EXPECT_EQ(w.acknowledge(0), std::nullopt);
  EXPECT_EQ(w.room(), 994u);
  EXPECT_EQ(w.acknowledge(262150), std::nullopt);  // everything sent
  EXPECT_EQ(w.room(), 262144u);
  // One byte more than the 262150 sent in all. Taking it would put the acknowledged count ahead of
  // the sent one.
  EXPECT_EQ(w.acknowledge(262151), "wsconsole.v2: acknowledgement beyond the output sent");
  EXPECT_EQ(w.acknowledge(std::numeric_limits<std::uint64_t>::max()),
            "wsconsole.v2: acknowledgement beyond the output sent");
  EXPECT_EQ(w.room(), 262144u);  // a refused acknowledgement changed nothing
}

TEST(V2Window, NewWindowTakesEffectAtOnce) {
  OutputWindow w;
  w.sent(100000);
  w.resize(minWindow);  // smaller than what is on its way: reading waits
  EXPECT_EQ(w.room(), 0u);
  // 20000 bytes are still outstanding, more than the 16384 of the new window, so there is no room
  // yet.
  EXPECT_EQ(w.acknowledge(80000), std::nullopt);
  EXPECT_EQ(w.room(), 0u);
  // Now 4000 bytes are outstanding and the room is 16384 - 4000 = 12384.
  EXPECT_EQ(w.acknowledge(96000), std::nullopt);
  EXPECT_EQ(w.room(), minWindow - 4000);
  // A change of window leaves the counts alone: the same 4000 bytes are taken off the larger
  // window.
  w.resize(maxWindow);
  EXPECT_EQ(w.room(), maxWindow - 4000);
}

// With the window exactly full, holding input alone opens room, without an acknowledgement. Once
// the hold ends the room is back to zero, so the sent bytes stayed counted throughout. How much
// room the hold gives is left open here; only that there is some.
TEST(V2Window, HeldInputLiftsTheWindowUntilTheTerminalTakesIt) {
  OutputWindow w;
  w.sent(defaultWindow);
  EXPECT_EQ(w.room(), 0u);
  w.holdingInput(true);
  EXPECT_GT(w.room(), 0u);
  w.holdingInput(false);
  EXPECT_EQ(w.room(), 0u);
}

}  // namespace
}  // namespace wsc::server::ws::v2
