#pragma once
// How many event loops the server runs: one for each CPU the process may use, fewer where its
// descriptor limit is low, never none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wsc::net {

// What each event loop holds for good: its epoll instance, its eventfd and its timerfd.
inline constexpr std::uint64_t descriptorsPerLoop = 3;

// The number of loops for a process that may run on `cpus` CPUs, within a CPU quota of
// `quota` CPUs when one is set, and may hold `fdLimit` descriptors: at most one loop per
// CPU, and the loops together take at most a quarter of the descriptors, so that most are
// left for sessions. At least one.
std::size_t loopCount(unsigned cpus, std::optional<unsigned> quota, std::uint64_t fdLimit);

// The CPUs a cgroup's "cpu.max" ("QUOTA PERIOD", or "max PERIOD" for none) allows, rounded
// up; nothing when it sets no limit or cannot be read.
std::optional<unsigned> quotaCpus(std::string_view cpuMax);

// loopCount for the calling process: the CPUs of its affinity mask, the tightest cpu.max of
// its cgroup (v2) and the cgroups above it, and its current open-files limit.
std::size_t loopCountForThisProcess();

}  // namespace wsc::net
