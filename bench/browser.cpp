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
#include <vector>

#include "common.hpp"

extern char** environ;

namespace wsc::bench {
namespace {

constexpr int skipped = 77;  // the script's status when Chromium or playwright-core is missing
constexpr double limitSeconds = 300;

// The script's standard output, read until it closes it or the time is up.
std::string readAll(int fd, double deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    const double left = deadline - now();
    if (left <= 0) fail("the browser run took more than " + std::to_string(static_cast<int>(limitSeconds)) + " s");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) fail("poll", true);
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR && errno != EAGAIN) {
      fail("reading the browser run's output", true);
    }
  }
}

}  // namespace

std::optional<BrowserFigures> browserStream(std::uint16_t port) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) fail("pipe2", true);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  const std::string script = std::string(WSC_BENCH_DIR) + "/browser_stream.mjs";
  const std::string portText = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                             const_cast<char*>("--port"), const_cast<char*>(portText.c_str()), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (err != 0) {
    ::close(pipeFds[0]);
    std::fprintf(stderr, "no browser row: node cannot be started (%s)\n", std::strerror(err));
    return std::nullopt;
  }
  std::string out;
  try {
    out = readAll(pipeFds[0], now() + limitSeconds);
  } catch (...) {
    ::close(pipeFds[0]);
    reapPids({pid}, 0);
    throw;
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == skipped) {
    std::fprintf(stderr, "no browser row: Chromium or playwright-core is not installed\n");
    return std::nullopt;
  }
  BrowserFigures f;
  unsigned long long bytes = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(out.c_str(), "%llu %lf", &bytes, &f.seconds) != 2) {
    fail("the browser run failed (status " + std::to_string(status) + "), output: " + out);
  }
  f.bytes = bytes;
  return f;
}

}  // namespace wsc::bench
