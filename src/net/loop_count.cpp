#include "net/loop_count.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/digits.hpp"

namespace wsc::net {
namespace {

constexpr std::uint64_t share = 4;  // the loops take at most 1/4 of the descriptors and memory

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// The process's cgroup v2 path ("0::/PATH" in /proc/self/cgroup), or "" without one.
std::string cgroupPath() {
  std::istringstream lines(readFile("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

// The smallest quota on the way from the process's cgroup up to the root: each one limits it.
std::optional<unsigned> cgroupQuota() {
  std::string path = cgroupPath();
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::optional<unsigned> tightest;
  for (;;) {
    const auto quota = quotaCpus(readFile("/sys/fs/cgroup" + (path == "/" ? "" : path) + "/cpu.max"));
    if (quota && (!tightest || *quota < *tightest)) tightest = quota;
    if (path == "/") return tightest;
    path.erase(std::max<std::size_t>(path.rfind('/'), 1));
  }
}

}  // namespace

std::size_t loopCount(unsigned cpus, std::optional<unsigned> quota, std::uint64_t fdLimit,
                      std::uint64_t freeAddressSpace) {
  std::uint64_t loops = cpus;
  if (quota) loops = std::min<std::uint64_t>(loops, *quota);
  loops = std::min(loops, fdLimit / share / descriptorsPerLoop);
  loops = std::min(loops, freeAddressSpace / share / loopStackSize + 1);  // the first runs on the caller's stack
  return static_cast<std::size_t>(std::max<std::uint64_t>(loops, 1));
}

std::optional<unsigned> quotaCpus(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = base::parseDecimal(cpuMax.substr(0, space));
  const auto period = base::parseDecimal(cpuMax.substr(space + 1));
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  const std::uint64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

// The bytes the process may still map: its address-space limit less its VmSize.
std::uint64_t freeAddressSpace() {
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  std::istringstream lines(readFile("/proc/self/status"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("VmSize:")) continue;
    const std::uint64_t used = std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;  // "VmSize:  85460 kB"
    return used < space.rlim_cur ? space.rlim_cur - used : 0;
  }
  return space.rlim_cur;
}

std::size_t loopCountForThisProcess() {
  rlimit files{};
  std::uint64_t fdLimit = UINT64_MAX;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) fdLimit = files.rlim_cur;
  return loopCount(affinityCpus(), cgroupQuota(), fdLimit, freeAddressSpace());
}

}  // namespace wsc::net
