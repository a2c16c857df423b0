#include "pty/pty.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace wsc::pty {
namespace {

using Pidfd = asio::posix::stream_descriptor;

// The pidfd can turn readable a moment before its process can be collected (it is still on
// its way out), so a look that finds nothing to collect is repeated after a short, growing
// delay. A look that fails (nothing left to collect) ends it.
void collectOrRetry(std::unique_ptr<Pidfd> pidfd, std::chrono::milliseconds delay) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd->native_handle()), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid != 0) {
    return;
  }
  auto timer = std::make_unique<asio::steady_timer>(pidfd->get_executor(), delay);
  auto& t = *timer;
  t.async_wait([pidfd = std::move(pidfd), timer = std::move(timer), delay](std::error_code ec) mutable {
    if (ec) return;  // the event loop is shutting down
    collectOrRetry(std::move(pidfd), std::min(delay * 2, std::chrono::milliseconds(1000)));
  });
}

// Without a pidfd the pid itself is looked at, after a delay that grows to a second: a
// command that runs for hours costs one look a second, and it is collected whatever the
// descriptor limit.
void collectByPid(const asio::any_io_executor& ex, pid_t pid, std::chrono::milliseconds delay) {
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return;  // collected, or not ours to collect
  auto timer = std::make_unique<asio::steady_timer>(ex, delay);
  auto& t = *timer;
  t.async_wait([ex, pid, timer = std::move(timer), delay](std::error_code ec) {
    if (ec) return;  // the event loop is shutting down
    collectByPid(ex, pid, std::min(delay * 2, std::chrono::milliseconds(1000)));
  });
}

}  // namespace

void collectWhenDone(const asio::any_io_executor& ex, pid_t pid, int fd) {
  if (fd < 0) {
    collectByPid(ex, pid, std::chrono::milliseconds(10));
    return;
  }
  // A pidfd becomes readable when its process has ended. Should the wait end otherwise (the
  // event loop shutting down), the look costs nothing and the descriptor is closed all the
  // same. A plain completion handler: this wait lives as long as the command, often longer
  // than its session, and needs no coroutine frame for it.
  std::unique_ptr<Pidfd> pidfd;
  try {
    pidfd = std::make_unique<Pidfd>(ex, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  auto& d = *pidfd;
  d.async_wait(Pidfd::wait_read, [pidfd = std::move(pidfd)](std::error_code) mutable {
    collectOrRetry(std::move(pidfd), std::chrono::milliseconds(1));
  });
}

}  // namespace wsc::pty
