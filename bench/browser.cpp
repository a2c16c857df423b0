/*
 * Has headless Chromium, driven by a node script, read sessions one at a time and collects the
 * bytes and seconds it reports. The script is a child process joined by two pipes: it announces
 * that it is ready, and each port sent to it is answered with one line of figures before the next
 * server is started. Closing its input ends the exchange, and its exit status then helps decide
 * between figures, no browser row and a failure.
 */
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

constexpr int skipped = 77;  // the script's status when Chromium or an npm package is missing
constexpr double limitSeconds = 300;

// Reads the script's standard output into `out` until it holds `until` or the script closes
// it (`until` empty: to the end). False when it ended without `until`.
bool readUntil(int fd, std::string& out, std::string_view until, double deadline) {
  char buf[4096];
  for (;;) {
    // The text is searched before any read, because an earlier read may already have brought the
    // marker in.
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

std::optional<std::vector<BrowserFigures>> browserStreams(const std::vector<BrowserRun>& runs) {
  int fromScript[2], toScript[2];
  // O_CLOEXEC keeps the original ends out of programs executed later, while the copies dup2 makes
  // at 0 and 1 stay open in the script. A stray copy of a write end would keep its reader from
  // seeing the end of the stream.
  if (::pipe2(fromScript, O_CLOEXEC) < 0 || ::pipe2(toScript, O_CLOEXEC) < 0) fail("pipe2", true);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, toScript[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, fromScript[1], 1);
  const std::string script = std::string(WSC_BENCH_DIR) + "/browser_stream.mjs";
  std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  // The error number is the return value here, not errno.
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
  std::vector<BrowserFigures> figures;
  bool ready = false;
  try {
    const double deadline = now() + limitSeconds;
    ready = readUntil(fromScript[0], out, "ready\n", deadline);
    out.clear();
    // One line per run: "PORT PROTOCOL" in, "BYTES SECONDS" back.
    for (std::size_t i = 0; ready && i < runs.size(); ++i) {
      const bool v2 = runs[i].protocol == testclient::Protocol::v2;
      const std::string line = std::to_string(runs[i].startServer()) + (v2 ? " v2\n" : " plain\n");
      if (::write(toScript[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fail("writing the port to the browser run", true);
      }
      if (!readUntil(fromScript[0], out, "\n", deadline)) break;
      BrowserFigures f;
      unsigned long long bytes = 0;
      // A line "1048576 0.5" gives 1048576 bytes in 0.5 s. Anything else ends the loop with the
      // line still in `out`, so that the failure message shows it.
      if (std::sscanf(out.c_str(), "%llu %lf", &bytes, &f.seconds) != 2) break;
      f.bytes = bytes;
      figures.push_back(f);
      out.erase(0, out.find('\n') + 1);
    }
    ::close(toScript[1]);
    // Tells the handler below that this end is already closed, in case the last read throws.
    toScript[1] = -1;
    readUntil(fromScript[0], out, "", deadline);
  } catch (...) {
    ::close(fromScript[0]);
    if (toScript[1] >= 0) ::close(toScript[1]);
    // With a timeout of 0 the script gets practically no grace before it is killed and collected.
    reapPids({pid}, 0);
    throw;
  }
  ::close(fromScript[0]);
  const int status = waitStatus(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == skipped) {
    std::fprintf(stderr, "no browser row: Chromium or an npm package it needs is not installed\n");
    return std::nullopt;
  }
  if (!ready || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.size() != runs.size()) {
    // The message shows the raw wait status, in which exit code 1 appears as 256.
    fail("the browser run failed (status " + std::to_string(status) + ") after " + std::to_string(figures.size()) +
         " of " + std::to_string(runs.size()) + " sessions, output: " + out);
  }
  return figures;
}

}  // namespace wsc::bench
