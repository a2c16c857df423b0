/*
 * Gives the benchmark programs their clocks, process readings, child collection and loopback
 * socket helpers. Steps that cannot go on throw a Failure through fail(), which unwinds to whoever
 * runs the scenario. Readings of other processes come from their CPU clock and from /proc, so they
 * need the process to exist still. Children are collected in two ways: reapPids takes known pids,
 * while reapOrphans takes whatever the kernel lists as a child of this process and hands
 * stragglers to reapPids.
 */
#include "common.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace wsc::bench {

// With `withErrno` set, call this directly after the failed step, before another call can
// overwrite errno.
void fail(const std::string& what, bool withErrno) {
  if (withErrno) throw Failure(what + ": " + std::strerror(errno));
  throw Failure(what);
}

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCpuSeconds(pid_t pid) {
  // The process's CPU clock counts in nanoseconds; /proc's utime and stime count in ticks of
  // 10 ms, which a short run (the smoke test's 2 MiB stream) can stay under.
  clockid_t clock{};
  if (int err = ::clock_getcpuclockid(pid, &clock); err != 0) {
    // clock_getcpuclockid returns its error instead of setting errno, so it is copied to where
    // fail() looks.
    errno = err;
    fail("clock_getcpuclockid(" + std::to_string(pid) + ")", true);
  }
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) fail("clock_gettime for process " + std::to_string(pid), true);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The prefix is six characters long; stol then skips the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the status file cannot be opened, as for a process already collected, or when it
  // has no such line.
  fail("no VmRSS for process " + std::to_string(pid));
}

std::size_t openDescriptors(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) fail("opendir " + path, true);
  std::size_t count = 0;
  while (dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

std::uint64_t raiseFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

long freePseudoTerminals() {
  long max = -1, used = -1;
  std::ifstream("/proc/sys/kernel/pty/max") >> max;
  std::ifstream("/proc/sys/kernel/pty/nr") >> used;
  // A file that cannot be opened leaves its variable at -1. With a maximum of 4096 and 10 in use
  // the result is 4086.
  if (max < 0 || used < 0) return -1;
  return max - used;
}

void reapPids(std::vector<pid_t> pids, double timeout) {
  double deadline = now() + timeout;
  while (!pids.empty()) {
    std::erase_if(pids, [](pid_t pid) {
      pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      // ECHILD means that the pid was already collected elsewhere, for example by reapOrphans, so
      // it counts as done.
      return r == pid || (r < 0 && errno == ECHILD);
    });
    if (pids.empty()) break;
    if (now() > deadline) {
      // Only uncollected pids remain in the list, and the kernel does not reuse the number of a
      // child before it is collected.
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
      break;
    }
    sleepFor(0.002);
  }
}

namespace {

// Children of this process as the kernel sees them (including orphans handed to it).
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> out;
  // The kernel keeps this list per thread, so the calling thread's entry alone could miss children
  // started by another one.
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  for (pid_t pid; in >> pid;) out.push_back(pid);
  // Children of the other threads of this program, if any are left.
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    // The test for a dot comes first because stol would throw on "." and "..".
    if (e->d_name[0] == '.' || std::stol(e->d_name) == ::gettid()) continue;
    std::ifstream t(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t pid; t >> pid;) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

void reapOrphans(double timeout) {
  double deadline = now() + timeout;
  for (;;) {
    // Takes any ended child, including one whose exit status another caller still wants, so such a
    // child must be waited for beforehand.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> left = ownChildren();
    if (left.empty()) return;
    if (now() > deadline) {
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      reapPids(left, 1.0);
      return;
    }
    sleepFor(0.005);
  }
}

void sendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A send may take
    // only part: of 1000 bytes with 600 accepted, the next pass offers the remaining 400.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
    } else if (n < 0 && errno != EINTR) {
      fail("send", true);
    }
  }
}

int bindLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, which lets the kernel choose a free one; getsockname then reads
  // the choice back. The socket is not listening yet, and the caller owns the descriptor.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    fail("binding a socket to 127.0.0.1", true);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace wsc::bench
