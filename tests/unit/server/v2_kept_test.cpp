// The output a session keeps for a client that may come back: what was sent and not
// acknowledged, byte for byte, from any count on; and no memory once it is all acknowledged.
#include "server/ws/v2/kept.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wsc::server::ws::v2 {
namespace {

// Output numbered so that every byte tells where it stands.
std::string stream(std::size_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 % 251);
  return s;
}

// Every kept byte, read back from each of a few counts on in pieces of `max`, against the stream.
void expectKept(const KeptOutput& kept, std::size_t max) {
  const std::uint64_t span = kept.end() - kept.begin();
  for (std::uint64_t from : {kept.begin(), kept.begin() + span / 3, kept.end() - span / 5, kept.end()}) {
    std::string got;
    std::uint64_t at = from;
    while (at < kept.end()) {
      const std::size_t n = kept.copy(at, max, got);
      ASSERT_GT(n, 0u);
      ASSERT_LE(n, max);
      at += n;
    }
    EXPECT_EQ(kept.copy(kept.end(), max, got), 0u);
    ASSERT_EQ(got, stream(from, kept.end() - from)) << "from " << from;
  }
}

TEST(V2KeptOutput, KeepsExactlyWhatIsNotAcknowledged) {
  // (bytes sent, then the acknowledgement, as an offset back from the end)
  struct Step {
    std::size_t sent;
    std::size_t unacked;
  } steps[] = {
      {3, 3},          {5, 8},      {1016, 500},  // a small chunk filled past its end
      {65536, 70000},  {65536, 0},                // everything acknowledged at a chunk's end
      {200000, 131072},                           // a message larger than a chunk
      {1, 131073},     {0, 65536},  {0, 65537},   // a late acknowledgement changes nothing
      {70000, 1},      {1, 0},
  };
  KeptOutput kept;
  std::uint64_t sent = 0, acked = 0, most = 0;
  for (const Step& s : steps) {
    kept.append(stream(sent, s.sent));
    sent += s.sent;
    most = std::max(most, sent - acked);
    const std::uint64_t ack = sent - std::min<std::uint64_t>(s.unacked, sent);
    kept.acknowledge(ack);
    acked = std::max(acked, ack);
    EXPECT_EQ(kept.end(), sent);
    EXPECT_EQ(kept.begin(), acked);
    for (std::size_t max : {std::size_t{1000}, std::size_t{65536}}) expectKept(kept, max);
    // no more than the most output kept at once, in chunks of 64 KiB, with emptied ones kept
    EXPECT_LE(kept.memory(), (most / KeptOutput::largeChunk + 3) * KeptOutput::largeChunk + 1024) << most;
  }
}

TEST(V2KeptOutput, RandomWalkMatchesTheStream) {
  std::mt19937 random(20261216);
  KeptOutput kept;
  std::uint64_t sent = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::size_t sizes[] = {1, 3, 700, 1024, 1025, 4096, 65536, 65539};
    const std::size_t n = sizes[random() % std::size(sizes)];
    kept.append(stream(sent, n));
    sent += n;
    if (random() % 3 == 0) kept.acknowledge(kept.begin() + random() % (sent - kept.begin() + 1));
    if (i % 50 == 0) expectKept(kept, 65536);
  }
  expectKept(kept, 65536);
}

TEST(V2KeptOutput, HoldsNoMemoryOnceEverythingIsAcknowledged) {
  KeptOutput kept;
  EXPECT_EQ(kept.memory(), 0u);

  // an echo takes a small chunk, and gives it back with its acknowledgement
  kept.append("ls\r\n");
  EXPECT_LT(kept.memory(), KeptOutput::largeChunk);
  kept.acknowledge(4);
  EXPECT_EQ(kept.memory(), 0u);
  EXPECT_FALSE(kept.holdsSpare());

  // a burst keeps its large chunks for the next output, until release(), and no more of them
  // than it needed at once
  kept.append(stream(4, 100000));
  kept.acknowledge(100004);
  EXPECT_TRUE(kept.holdsSpare());
  const std::size_t afterBurst = kept.memory();
  EXPECT_GE(afterBurst, 2 * KeptOutput::largeChunk);
  EXPECT_LT(afterBurst, 3 * KeptOutput::largeChunk);
  for (std::uint64_t at = 100004; at < 1000000; at += 50000) {  // reuses them
    kept.append(stream(at, 50000));
    kept.acknowledge(at + 50000);
  }
  EXPECT_EQ(kept.memory(), afterBurst);
  kept.release();
  EXPECT_EQ(kept.memory(), 0u);
  EXPECT_EQ(kept.begin(), 1000004u);
  EXPECT_EQ(kept.end(), 1000004u);
}

}  // namespace
}  // namespace wsc::server::ws::v2
