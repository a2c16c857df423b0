// A chunked body passed over: whole and split at every byte, and the malformed ones.
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wsc::http {
namespace {

struct ChunkedCase {
  std::string body;
  ChunkedDiscarder::Result result;
  std::uint64_t dataBytes;  // for Done
};

TEST(ChunkedDiscarder, WholeAndSplitAtEveryByte) {
  const ChunkedCase cases[] = {
      {"0\r\n\r\n", ChunkedDiscarder::Result::Done, 0},
      {"5\r\nhello\r\n1A;name=\"v\"\r\n" + std::string(26, 'x') + "\r\n0\r\nTrailer: t\r\n\r\n",
       ChunkedDiscarder::Result::Done, 31},
      {"3 ; ext\r\nabc\r\n0\r\n\r\n", ChunkedDiscarder::Result::Done, 3},
      {"000\r\n\r\n", ChunkedDiscarder::Result::Done, 0},
      {"\r\n", ChunkedDiscarder::Result::Malformed, 0},
      {"g\r\n", ChunkedDiscarder::Result::Malformed, 0},
      {"3\nabc\r\n0\r\n\r\n", ChunkedDiscarder::Result::Malformed, 0},
      {"3\r\nabcd\r\n0\r\n\r\n", ChunkedDiscarder::Result::Malformed, 0},
      {"3\r\nabc\n0\r\n\r\n", ChunkedDiscarder::Result::Malformed, 0},
      {"1000000000000000\r\n", ChunkedDiscarder::Result::Malformed, 0},
      {"1;a\x01\r\n", ChunkedDiscarder::Result::Malformed, 0},
      {"0\r\nX: a\x01\r\n\r\n", ChunkedDiscarder::Result::Malformed, 0},
      {"0\r\n\n", ChunkedDiscarder::Result::Malformed, 0},
  };
  const std::string next = "GET / HTTP/1.1\r\n";
  for (const ChunkedCase& c : cases) {
    std::string bytes = c.body + next;
    ChunkedDiscarder whole;
    std::size_t used = 0;
    ASSERT_EQ(whole.feed(bytes, used), c.result) << testing::PrintToString(c.body);
    if (c.result == ChunkedDiscarder::Result::Done) {
      EXPECT_EQ(used, c.body.size());
      EXPECT_EQ(whole.dataBytes(), c.dataBytes);
    }
    for (std::size_t split = 1; split < c.body.size(); ++split) {
      ChunkedDiscarder d;
      std::size_t first = 0;
      ChunkedDiscarder::Result r = d.feed(std::string_view(bytes).substr(0, split), first);
      if (r == ChunkedDiscarder::Result::Malformed) {
        EXPECT_EQ(c.result, r) << "split at " << split;
        continue;
      }
      ASSERT_EQ(r, ChunkedDiscarder::Result::NeedMore) << testing::PrintToString(c.body) << " split at " << split;
      ASSERT_EQ(first, split);
      std::size_t second = 0;
      EXPECT_EQ(d.feed(std::string_view(bytes).substr(split), second), c.result)
          << testing::PrintToString(c.body) << " split at " << split;
      if (c.result == ChunkedDiscarder::Result::Done) {
        EXPECT_EQ(first + second, c.body.size());
      }
    }
  }
}

}  // namespace
}  // namespace wsc::http
