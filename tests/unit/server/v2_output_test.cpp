// The output message buffer: small output stays in the inline array, a burst moves to the
// large buffer, and the type byte and the bytes held survive every move.
#include "server/ws/v2/output.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace wsc::server::ws::v2 {
namespace {

// Copies `bytes` in as reads of at most `limit` bytes each would.
void read(OutputMessage& msg, std::string_view bytes, std::size_t limit = SIZE_MAX) {
  while (!bytes.empty()) {
    std::span<char> space = msg.space(limit);
    ASSERT_FALSE(space.empty());
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    msg.added(n);
    bytes.remove_prefix(n);
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(V2OutputMessage, ReadsStayInTheSmallArrayUntilItIsFull) {
  OutputMessage msg('o');
  EXPECT_EQ(msg.space(SIZE_MAX).size(), OutputMessage::smallCapacity);
  EXPECT_EQ(msg.space(10).size(), 10u);  // never more than the window allows
  read(msg, "hello");
  EXPECT_EQ(msg.message(5), "ohello");
  EXPECT_EQ(msg.space(SIZE_MAX).size(), OutputMessage::smallCapacity - 5);
}

TEST(V2OutputMessage, BurstMovesToTheLargeBufferAndFillsIt) {
  const std::string burst = pattern(maxOutputPerMessage);
  OutputMessage msg('o');
  read(msg, std::string_view(burst).substr(0, OutputMessage::smallCapacity));
  EXPECT_FALSE(msg.full());
  EXPECT_EQ(msg.space(SIZE_MAX).size(), maxOutputPerMessage - OutputMessage::smallCapacity);
  read(msg, std::string_view(burst).substr(OutputMessage::smallCapacity), 4095);
  EXPECT_TRUE(msg.full());
  EXPECT_TRUE(msg.space(SIZE_MAX).empty());
  EXPECT_EQ(msg.output(), burst);
  EXPECT_EQ(msg.message(3), "oabc");
}

TEST(V2OutputMessage, KeptBytesSurviveTheReturnToTheSmallArray) {
  const std::string burst = pattern(5000) + "\xE2\x82";  // ends inside a character
  OutputMessage msg('o');
  read(msg, burst);
  msg.keepLast(2);
  EXPECT_EQ(msg.output(), "\xE2\x82");
  msg.release();
  EXPECT_EQ(msg.space(SIZE_MAX).size(), OutputMessage::smallCapacity - 2);
  read(msg, "\xAC!");
  EXPECT_EQ(msg.message(4), "o\xE2\x82\xAC!");
}

TEST(V2OutputMessage, ReleaseKeepsALargeBufferThatStillHoldsMore) {
  OutputMessage msg('o');
  const std::string burst = pattern(3000);
  read(msg, burst);
  msg.release();  // nothing may be lost: the small array cannot hold it
  EXPECT_EQ(msg.output(), burst);
}

}  // namespace
}  // namespace wsc::server::ws::v2
