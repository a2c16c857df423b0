#pragma once
// Small helpers shared by the benchmark programs: clocks, failures, /proc readings, limits.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace wsc::bench {

// A failed step of a scenario: the run stops, cleans up and reports it.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws a Failure with `what`, followed by the text of errno when `withErrno` is set.
[[noreturn]] void fail(const std::string& what, bool withErrno = false);

inline double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleepFor(double seconds);

// CPU time of this thread, in seconds.
double threadCpuSeconds();

// CPU time of a process (all its threads, not its children), in seconds.
double processCpuSeconds(pid_t pid);

// VmRSS of a process, in KiB.
long residentKiB(pid_t pid);

// Number of open descriptors of a process.
std::size_t openDescriptors(pid_t pid);

// Raises the soft open-files limit to the hard one and returns the new limit.
std::uint64_t raiseFileLimit();

// How many more pseudo-terminals the system hands out before it refuses (kernel.pty.max less
// those in use), or -1 when that cannot be read.
long freePseudoTerminals();

// Waits for each of `pids` to end, at most `timeout` seconds in all, then kills and collects
// whatever is left. Only ever given pids that this program started.
void reapPids(std::vector<pid_t> pids, double timeout);

// Collects the processes that were handed to this program as their subreaper (commands whose
// server has ended), killing the ones still running after `timeout` seconds.
void reapOrphans(double timeout);

// A TCP socket bound to a free port of 127.0.0.1, which is stored in `port`.
int bindLoopback(std::uint16_t& port);

// Sends all of `data` on a socket, waiting while it is full.
void sendAll(int fd, const void* data, std::size_t size);

}  // namespace wsc::bench
