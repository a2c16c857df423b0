// How many event loops the server makes for the CPUs and descriptors it may use.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "net/loop_count.hpp"

namespace wsc::net {
namespace {

TEST(LoopCount, Table) {
  constexpr std::uint64_t unlimited = UINT64_MAX;
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    unsigned cpus;
    std::optional<unsigned> quota;
    std::uint64_t fdLimit;
    std::uint64_t freeSpace = unlimited;
    std::size_t loops = 0;
  } cases[] = {
      {15, std::nullopt, unlimited, unlimited, 15},
      {15, std::nullopt, 1048576, unlimited, 15},
      {2, std::nullopt, 1048576, unlimited, 2},  // an affinity mask of two CPUs
      {1, std::nullopt, 1048576, unlimited, 1},
      {15, 2, 1048576, unlimited, 2},            // a quota below the CPUs
      {4, 8, 1048576, unlimited, 4},             // a quota above them
      {15, 1, 1048576, unlimited, 1},
      {15, std::nullopt, 256, unlimited, 15},    // 45 of 256 descriptors
      {15, std::nullopt, 120, unlimited, 10},    // 30 of 120: a quarter
      {15, std::nullopt, 40, unlimited, 3},      // 9 of 40
      {15, std::nullopt, 20, unlimited, 1},
      {15, std::nullopt, 12, unlimited, 1},
      {15, std::nullopt, 4, unlimited, 1},       // too few for a quarter: one loop all the same
      {15, std::nullopt, 0, unlimited, 1},
      {15, 4, 24, unlimited, 2},                 // the tightest limit counts
      {15, std::nullopt, 1048576, 200 * MiB, 15},  // stacks of 14 MiB in 200 MiB
      {15, std::nullopt, 1048576, 36 * MiB, 10},   // 9 more stacks in 36 MiB
      {15, std::nullopt, 1048576, 4 * MiB, 2},
      {15, std::nullopt, 1048576, 3 * MiB, 1},     // the first loop needs no stack of its own
      {15, std::nullopt, 1048576, 0, 1},
      {15, 8, 1048576, 16 * MiB, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopCount(c.cpus, c.quota, c.fdLimit, c.freeSpace), c.loops)
        << "cpus " << c.cpus << " quota " << c.quota.value_or(0) << " fds " << c.fdLimit << " space " << c.freeSpace;
  }
}

TEST(LoopCount, QuotaCpus) {
  struct Case {
    const char* cpuMax;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // one and a half CPUs: rounded up
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"1000 100000", 1},
      {"", std::nullopt},      // no such file
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000", std::nullopt},
      {"x 100000", std::nullopt},
      {"100000 1x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quotaCpus(c.cpuMax), c.cpus) << c.cpuMax;
}

}  // namespace
}  // namespace wsc::net
