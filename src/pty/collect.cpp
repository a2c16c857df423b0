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
using Collected = std::function<void(const Ending&)>;

void report(const Collected& collected, Ending ending) {
  if (collected) collected(ending);
}

Ending endingOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {Ending::How::Exited, info.si_status};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return {Ending::How::Signaled, info.si_status};
  return {};
}

Ending endingOf(int status) {
  if (WIFEXITED(status)) return {Ending::How::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {Ending::How::Signaled, WTERMSIG(status)};
  return {};
}

// The pidfd can turn readable a moment before its process can be collected (it is still on
// its way out), so a look that finds nothing to collect is repeated after a short delay that
// grows to retryCap: on a busy machine that moment can last hundreds of milliseconds, and a
// session waiting to tell its client how the command ended should not wait a second more.
// A look that fails (nothing left to collect) ends it.
constexpr auto retryCap = std::chrono::milliseconds(50);
void collectOrRetry(std::unique_ptr<Pidfd> pidfd, std::chrono::milliseconds delay, Collected collected) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd->native_handle()), &info, WEXITED | WNOHANG) != 0) {
    report(collected, {});
    return;
  }
  if (info.si_pid != 0) {
    report(collected, endingOf(info));
    return;
  }
  auto timer = std::make_unique<asio::steady_timer>(pidfd->get_executor(), delay);
  auto& t = *timer;
  t.async_wait([pidfd = std::move(pidfd), timer = std::move(timer), delay,
                collected = std::move(collected)](std::error_code ec) mutable {
    if (ec) return;  // the event loop is shutting down
    collectOrRetry(std::move(pidfd), std::min(delay * 2, std::chrono::milliseconds(retryCap)), std::move(collected));
  });
}

// Without a pidfd the pid itself is looked at, after a delay that grows to a second: a
// command that runs for hours costs one look a second, and it is collected whatever the
// descriptor limit.
void collectByPid(const asio::any_io_executor& ex, pid_t pid, std::chrono::milliseconds delay, Collected collected) {
  int status = 0;
  if (const pid_t r = ::waitpid(pid, &status, WNOHANG); r != 0) {  // collected, or not ours to collect
    report(collected, r > 0 ? endingOf(status) : Ending{});
    return;
  }
  auto timer = std::make_unique<asio::steady_timer>(ex, delay);
  auto& t = *timer;
  t.async_wait([ex, pid, timer = std::move(timer), delay, collected = std::move(collected)](std::error_code ec) mutable {
    if (ec) return;  // the event loop is shutting down
    collectByPid(ex, pid, std::min(delay * 2, std::chrono::milliseconds(1000)), std::move(collected));
  });
}

}  // namespace

void collectWhenDone(const asio::any_io_executor& ex, pid_t pid, int fd, Collected collected) {
  if (fd < 0) {
    collectByPid(ex, pid, std::chrono::milliseconds(10), std::move(collected));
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
  d.async_wait(Pidfd::wait_read, [pidfd = std::move(pidfd), collected = std::move(collected)](std::error_code) mutable {
    collectOrRetry(std::move(pidfd), std::chrono::milliseconds(1), std::move(collected));
  });
}

}  // namespace wsc::pty
