#pragma once
// How many event loops the server runs: one for each CPU the process may use, fewer where its
// descriptor or address-space limit is low, never none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wsc::net {

// What each event loop holds for good: its epoll instance, its eventfd and its timerfd; and,
// for each loop after the first, the stack of its thread. Coroutine frames live on the heap,
// and the deepest a loop goes is a command's start (32 KiB of stack): the default of 8 MiB
// would only reserve address space that a process under a memory limit needs for sessions.
inline constexpr std::uint64_t descriptorsPerLoop = 3;
inline constexpr std::uint64_t loopStackSize = 1 << 20;

// The number of loops for a process that may run on `cpus` CPUs, within a CPU quota of
// `quota` CPUs when one is set, that may open `fdLimit` descriptors and still map
// `freeAddressSpace` bytes: at most one loop per CPU, and the loops together take at most a
// quarter of the descriptors and of the free address space, so that most of both are left
// for sessions. At least one.
std::size_t loopCount(unsigned cpus, std::optional<unsigned> quota, std::uint64_t fdLimit,
                      std::uint64_t freeAddressSpace);

// The CPUs a cgroup's "cpu.max" ("QUOTA PERIOD", or "max PERIOD" for none) allows, rounded
// up; nothing when it sets no limit or cannot be read.
std::optional<unsigned> quotaCpus(std::string_view cpuMax);

// loopCount for the calling process: the CPUs of its affinity mask, the tightest cpu.max of
// its cgroup (v2) and the cgroups above it, its current open-files limit, and what its
// address-space limit leaves beyond what it has mapped.
std::size_t loopCountForThisProcess();

}  // namespace wsc::net
