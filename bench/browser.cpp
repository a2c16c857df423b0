#include "browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

extern char** environ;

namespace wsc::bench {
namespace {

constexpr int skipped = 77;  // the script's status when Chromium or playwright-core is missing
constexpr double limitSeconds = 300;

// Reads the script's standard output into `out` until it holds `until` or the script closes
// it (`until` empty: to the end). False when it ended without `until`.
bool readUntil(int fd, std::string& out, std::string_view until, double deadline) {
  char buf[4096];
  for (;;) {
    if (!until.empty() && out.find(until) != std::string::npos) return true;
    const double left = deadline - now();
    if (left <= 0) fail("the browser run took more than " + std::to_string(static_cast<int>(limitSeconds)) + " s");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) fail("poll", true);
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return until.empty();
    } else if (errno != EINTR && errno != EAGAIN) {
      fail("reading the browser run's output", true);
    }
  }
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<BrowserFigures> browserStream(const std::function<std::uint16_t()>& startServer) {
  int fromScript[2], toScript[2];
  if (::pipe2(fromScript, O_CLOEXEC) < 0 || ::pipe2(toScript, O_CLOEXEC) < 0) fail("pipe2", true);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, toScript[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, fromScript[1], 1);
  const std::string script = std::string(WSC_BENCH_DIR) + "/browser_stream.mjs";
  std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fromScript[1]);
  ::close(toScript[0]);
  if (err != 0) {
    ::close(fromScript[0]);
    ::close(toScript[1]);
    std::fprintf(stderr, "no browser row: node cannot be started (%s)\n", std::strerror(err));
    return std::nullopt;
  }
  std::string out;
  bool ready = false;
  try {
    const double deadline = now() + limitSeconds;
    ready = readUntil(fromScript[0], out, "ready\n", deadline);
    if (ready) {
      const std::string port = std::to_string(startServer()) + "\n";
      if (::write(toScript[1], port.data(), port.size()) != static_cast<ssize_t>(port.size())) {
        fail("writing the port to the browser run", true);
      }
      ::close(toScript[1]);
      toScript[1] = -1;
      out.clear();
      readUntil(fromScript[0], out, "", deadline);
    }
  } catch (...) {
    ::close(fromScript[0]);
    if (toScript[1] >= 0) ::close(toScript[1]);
    reapPids({pid}, 0);
    throw;
  }
  ::close(fromScript[0]);
  if (toScript[1] >= 0) ::close(toScript[1]);
  const int status = waitStatus(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == skipped) {
    std::fprintf(stderr, "no browser row: Chromium or playwright-core is not installed\n");
    return std::nullopt;
  }
  BrowserFigures f;
  unsigned long long bytes = 0;
  if (!ready || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%llu %lf", &bytes, &f.seconds) != 2) {
    fail("the browser run failed (status " + std::to_string(status) + "), output: " + out);
  }
  f.bytes = bytes;
  return f;
}

}  // namespace wsc::bench
