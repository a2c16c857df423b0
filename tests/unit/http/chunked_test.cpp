// A chunked body passed over: whole and cut at every byte, and the malformed ones.
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../../common/split.hpp"

namespace wsc::http {
namespace {

struct ChunkedCase {
  std::string body;
  ChunkedDiscarder::Result result;
  // Counts chunk contents only, not size lines, extensions or trailers. Sizes are hexadecimal: 5
  // and 1A give 5 + 26 = 31.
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
  // The next request follows the body, and must be left unconsumed.
  const std::string next = "GET / HTTP/1.1\r\n";
  for (const ChunkedCase& c : cases) {
    // Each cut gets a fresh discarder, since it carries its state from one feed to the next.
    atEverySplit(c.body, [&](std::string_view head, std::string_view tail, std::size_t cut) {
      const std::string name = testing::PrintToString(c.body) + " cut at " + std::to_string(cut);
      ChunkedDiscarder d;
      std::size_t first = 0;
      const ChunkedDiscarder::Result r = d.feed(head, first);
      if (r != ChunkedDiscarder::Result::NeedMore) {  // decided within the first piece
        EXPECT_EQ(r, c.result) << name;
        if (r == ChunkedDiscarder::Result::Done) {
          EXPECT_EQ(first, c.body.size()) << name;
        }
        // Leaves this cut only; the remaining cuts still run. A decided discarder is not fed
        // again.
        return;
      }
      // While undecided, the whole piece must have been consumed, or the bytes fed next would not
      // continue from the right place.
      ASSERT_EQ(first, cut) << name;
      // Joined into one buffer so that a single feed sees the body's end and the following request
      // together.
      const std::string rest = std::string(tail) + next;
      std::size_t second = 0;
      ASSERT_EQ(d.feed(rest, second), c.result) << name;
      if (c.result == ChunkedDiscarder::Result::Done) {
        // Each feed reports its own count, so the two add up to the body alone. For "0\r\n\r\n"
        // cut at 2, that is 2 + 3 = 5, with the 16 bytes of the next request left over.
        EXPECT_EQ(first + second, c.body.size()) << name;
        EXPECT_EQ(d.dataBytes(), c.dataBytes) << name;
      }
    });
  }
}

}  // namespace
}  // namespace wsc::http
