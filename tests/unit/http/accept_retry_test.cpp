// Running out of descriptors makes accepting fail for a while: the server logs each failure
// with a growing delay, keeps retrying, serves the waiting client once descriptors are free,
// and starts the delay over after a success. The server runs in a child process whose
// descriptor limit is filled up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "http/router.hpp"
#include "live.hpp"

namespace wsc::http {
namespace {

using testing::Client;

// Takes every free descriptor, and gives them back.
class Hog {
 public:
  void fill() {
    int fd;
    while ((fd = ::dup(0)) >= 0) fds_.push_back(fd);
  }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// The child: serves on a loopback port, tells the parent the port, then twice starves
// itself of descriptors for a while, telling the parent each time it has.
[[noreturn]] void runStarvedServer(int toParent, int errFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::dup2(errFd, 2);
  ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), 1);
  rlimit limit{128, 128};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  auto* router = new Router;  // lives as long as the process
  std::unique_ptr<Server> server;
  if (Server::listen("127.0.0.1:0", *router, server)) ::_exit(3);
  std::atomic<bool> started{false};
  std::thread([&] {
    started = true;
    if (auto failed = server->serve()) {  // accepting failed for good: the parent's log shows why
      log::writeAll(2, failed->text + "\n");
      ::_exit(5);
    }
  }).detach();
  // Let the server's threads get going while descriptors are there: thread start-up, and
  // the sanitizers' run-time when built with them, may want one.
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  unsigned short port = server->port();
  Hog hog;
  for (int round = 0; round < 2; ++round) {
    hog.fill();
    if (::write(toParent, &port, sizeof port) != sizeof port) ::_exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hog.release();
    // Long enough for the parent to finish with this round's connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  while (true) ::pause();
}

std::string readAvailable(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 100) == 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Ends the child on every way out of the test.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(AcceptRetry, TooManyOpenFilesIsLoggedAndRetried) {
  int portPipe[2];
  int errPipe[2];
  ASSERT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) runStarvedServer(portPipe[1], errPipe[1]);
  ChildGuard guard{child};
  ::close(portPipe[1]);
  ::close(errPipe[1]);

  std::string log;
  for (int round = 0; round < 2; ++round) {
    unsigned short port = 0;
    ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    std::optional<testing::Response> r;
    {
      Client c(port);
      c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      r = c.read();
    }
    log += readAvailable(errPipe[0]);
    ASSERT_TRUE(r) << "round " << round << "\n" << log;
    EXPECT_EQ(r->status, 404);
    log += "--\n";
  }
  ::close(portPipe[0]);
  ::close(errPipe[0]);

  // Each round: 5ms, 10ms, 20ms, ... while the descriptors are taken; back to 5ms after the
  // successful accept in between.
  std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: Accept error: too many open files; retrying in (\\d+ms|1s)");
  std::vector<std::vector<std::string>> rounds(1);
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t eol = log.find('\n', pos);
    std::string text = log.substr(pos, eol - pos);
    pos = eol + 1;
    if (text == "--") {
      rounds.emplace_back();
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    rounds.back().push_back(m[1]);
  }
  const std::vector<std::string> delays = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::string>& seen = rounds[static_cast<std::size_t>(round)];
    ASSERT_GE(seen.size(), 3u) << log;
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], delays.at(i)) << log;
  }
}

}  // namespace
}  // namespace wsc::http
