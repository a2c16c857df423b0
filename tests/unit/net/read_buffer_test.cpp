#include "net/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace wsc::net {
namespace {

void put(ReadBuffer& b, std::string_view bytes) {
  const asio::mutable_buffer room = b.prepare(bytes.size());
  ASSERT_EQ(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  b.commit(bytes.size());
}

TEST(ReadBuffer, HoldsMemoryOnlyFromTheFirstBytesUntilReleased) {
  ReadBuffer b;
  EXPECT_FALSE(b.allocated());
  EXPECT_TRUE(b.empty());
  put(b, "abc");
  EXPECT_TRUE(b.allocated());
  b.consume(3);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.allocated());  // consuming keeps the memory for the next read
  b.release();
  EXPECT_FALSE(b.allocated());
  EXPECT_EQ(b.data(), "");
}

TEST(ReadBuffer, KeepsUnconsumedBytesThroughCompactionAndGrowth) {
  ReadBuffer b;
  put(b, "0123456789");
  b.consume(6);
  // Room for 6 more fits a 10-byte buffer only once "6789" has moved to the front.
  const char* first = static_cast<const char*>(b.prepare(0).data()) - 10;
  put(b, "abcdef");
  EXPECT_EQ(b.data(), "6789abcdef");
  EXPECT_EQ(b.data().data(), first);
  // Room beyond the capacity grows it, the bytes kept.
  put(b, std::string(100, 'x'));
  EXPECT_EQ(b.data(), "6789abcdef" + std::string(100, 'x'));
  b.consume(4);
  EXPECT_EQ(b.size(), 106u);
}

}  // namespace
}  // namespace wsc::net
