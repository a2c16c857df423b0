/*
 * Starts commands on new pseudo-terminals and measures, with no server between, how fast their
 * output can be read and how long one byte takes to echo. Both measurements start their child
 * through spawnOnPty, then own the returned descriptor and pid: they close the controller first
 * and reap the child after. Bulk reading runs until the read fails, while the echo path keeps one
 * terminal open over many round trips, each a write followed by a wait for the same byte.
 */
#include "pty_ref.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common.hpp"
#include "websocket/compression.hpp"

extern char** environ;

namespace wsc::bench {

// argv must hold at least the command name, since its first entry is what gets looked up and run.
PtyChild spawnOnPty(const std::vector<std::string>& argv) {
  int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0) fail("posix_openpt", true);
  char name[64];
  if (::grantpt(controller) < 0 || ::unlockpt(controller) < 0 ||
      ::ptsname_r(controller, name, sizeof name) != 0) {
    ::close(controller);
    fail("preparing a pseudo-terminal", true);
  }
  // The child becomes a session leader first, so opening the far side (without O_NOCTTY)
  // makes it the controlling terminal.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<char*> args;
  // These pointers borrow the strings in argv, which outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    ::close(controller);
    // posix_spawnp returns its error instead of setting errno, so it is stored here, after the
    // close that could overwrite it, for fail to report.
    errno = err;
    fail("spawning " + argv[0], true);
  }
  return {controller, pid};
}

namespace {

// Compresses one read the way the server compresses one outgoing message.
class ReadDeflater {
 public:
  ReadDeflater() {
    if (deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  }
  ~ReadDeflater() { deflateEnd(&z_); }
  // A copy would share zlib's internal state, and both destructors would then free it.
  ReadDeflater(const ReadDeflater&) = delete;
  ReadDeflater& operator=(const ReadDeflater&) = delete;

  void compress(const char* data, std::size_t size) {
    // Drops the history of the previous read, so each read compresses as an independent message
    // while the allocated memory is reused.
    deflateReset(&z_);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    z_.next_out = out_;
    z_.avail_out = sizeof out_;
    // Leftover input would mean the output buffer filled up; reads of at most 1024 bytes fit in
    // its 2048 even when they don't compress.
    if (deflate(&z_, Z_SYNC_FLUSH) != Z_OK || z_.avail_in != 0) fail("deflate");
  }

 private:
  z_stream z_{};
  Bytef out_[2048];
};

}  // namespace

ReadFigures readCommand(const std::vector<std::string>& argv, EachRead each) {
  char buf[1024];
  ReadFigures f;
  std::unique_ptr<ReadDeflater> deflater;
  // Built before the clocks start, so zlib's setup is not counted.
  if (each == EachRead::ZlibLevel1) deflater = std::make_unique<ReadDeflater>();
  std::string message;
  double start = now();
  double cpu = threadCpuSeconds();
  PtyChild child = spawnOnPty(argv);
  for (;;) {
    ssize_t n = ::read(child.controller, buf, sizeof buf);
    if (n > 0) {
      f.bytes += static_cast<std::uint64_t>(n);
      if (deflater) deflater->compress(buf, static_cast<std::size_t>(n));
      if (each == EachRead::ServerCompressor) {
        message.clear();
        websocket::compression::deflateMessage(std::string_view(buf, static_cast<std::size_t>(n)), 15, message);
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the command has closed its terminal
    }
  }
  f.seconds = now() - start;
  f.cpuSeconds = threadCpuSeconds() - cpu;
  ::close(child.controller);
  reapPids({child.pid}, 5.0);
  return f;
}

namespace {

// Reads until `want` arrives, at most 10 s.
void awaitByte(int fd, char want) {
  char buf[256];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) fail("no echo from the terminal within 10 s");
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) fail("the terminal ended during the round trips");
    for (ssize_t i = 0; i < n; ++i) {
      // Bytes after the match in the same chunk are dropped.
      if (buf[i] == want) return;
    }
  }
}

}  // namespace

namespace {

class BareEcho final : public EchoPath {
 public:
  explicit BareEcho(const std::vector<std::string>& argv) : child_(spawnOnPty(argv)) {
    try {
      awaitByte(child_.controller, 'R');
    } catch (...) {
      // The destructor does not run when a constructor throws, so the child and descriptor are
      // released here.
      end();
      throw;
    }
  }
  ~BareEcho() override { end(); }

  double roundTrip(char key) override {
    const double t0 = now();
    if (::write(child_.controller, &key, 1) != 1) fail("write to the terminal", true);
    awaitByte(child_.controller, key);
    return now() - t0;
  }

 private:
  // Closing the controller hangs up the terminal, which prompts the child to exit before it is
  // reaped.
  void end() {
    ::close(child_.controller);
    reapPids({child_.pid}, 5.0);
  }

  PtyChild child_;
};

}  // namespace

std::unique_ptr<EchoPath> bareEcho(const std::vector<std::string>& argv) {
  return std::make_unique<BareEcho>(argv);
}

}  // namespace wsc::bench
