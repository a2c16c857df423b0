// How many event loops the server makes for the CPUs and descriptors it may use.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "net/loop_count.hpp"

namespace wsc::net {
namespace {

TEST(LoopCount, Table) {
  constexpr std::uint64_t unlimited = UINT64_MAX;
  struct Case {
    unsigned cpus;
    std::optional<unsigned> quota;
    std::uint64_t fdLimit;
    std::size_t loops;
  } cases[] = {
      {15, std::nullopt, unlimited, 15},
      {15, std::nullopt, 1048576, 15},
      {2, std::nullopt, 1048576, 2},  // an affinity mask of two CPUs
      {1, std::nullopt, 1048576, 1},
      {15, 2, 1048576, 2},            // a quota below the CPUs
      {4, 8, 1048576, 4},             // a quota above them
      {15, 1, 1048576, 1},
      {15, std::nullopt, 256, 15},    // 45 of 256 descriptors
      {15, std::nullopt, 120, 10},    // 30 of 120: a quarter
      {15, std::nullopt, 40, 3},      // 9 of 40
      {15, std::nullopt, 20, 1},
      {15, std::nullopt, 12, 1},
      {15, std::nullopt, 4, 1},       // too few for a quarter: one loop all the same
      {15, std::nullopt, 0, 1},
      {15, 4, 24, 2},                 // the tightest of the three
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopCount(c.cpus, c.quota, c.fdLimit), c.loops)
        << "cpus " << c.cpus << " quota " << c.quota.value_or(0) << " fds " << c.fdLimit;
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
