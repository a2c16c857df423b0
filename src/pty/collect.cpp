#include "pty/pty.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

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

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void awaitEnd(std::unique_ptr<Pidfd> pidfd, Collected collected);

// A pidfd turns readable when its process has ended, in the same step that makes the process
// ready to collect, so a look at a readable pidfd finds it. A completed wait is not proof of
// that: under load the event loop now and then completes the wait of a pidfd that is not
// readable, while its command runs on (a few in a hundred sessions in the soak), and a look
// then finds nothing. Such a wait is simply made again, and the next completion comes when
// the command ends. Only a tracer that holds the ended process keeps a readable pidfd from
// being collected; its release wakes nothing that a new wait would not see at once, so that
// rare case is looked at again every tracedLook.
constexpr auto tracedLook = std::chrono::milliseconds(100);
void look(std::unique_ptr<Pidfd> pidfd, const std::error_code& waited, Collected collected) {
  const int fd = pidfd->native_handle();
  const bool ended = readable(fd);  // asked before the look: a process that ends after it is collected next time
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) != 0) {
    report(collected, {});  // nothing left to collect: something else collected it
    return;
  }
  if (info.si_pid != 0) {
    report(collected, endingOf(info));
    return;
  }
  if (waited) return;  // the event loop is shutting down: nothing would run the next look
  if (!ended) {
    awaitEnd(std::move(pidfd), std::move(collected));
    return;
  }
  auto timer = std::make_unique<asio::steady_timer>(pidfd->get_executor(), tracedLook);
  auto& t = *timer;
  t.async_wait([pidfd = std::move(pidfd), timer = std::move(timer),
                collected = std::move(collected)](std::error_code ec) mutable {
    look(std::move(pidfd), ec, std::move(collected));
  });
}

// A plain completion handler: this wait lives as long as the command, often longer than its
// session, and needs no coroutine frame for it. Should the wait end otherwise (the event loop
// shutting down), the look costs nothing and the descriptor is closed all the same.
void awaitEnd(std::unique_ptr<Pidfd> pidfd, Collected collected) {
  auto& d = *pidfd;
  d.async_wait(Pidfd::wait_read, [pidfd = std::move(pidfd), collected = std::move(collected)](std::error_code ec) mutable {
    look(std::move(pidfd), ec, std::move(collected));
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

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    end();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

// The command was never handed to a collection, so nothing else would collect it: it is
// killed and collected now. The wait is the kernel's tear-down of a killed process. Through
// the pidfd where there is one; otherwise the pid, which is still this server's child.
void Child::end() noexcept {
  if (pid_ < 0) return;
  const int fd = pidfd_.get();
  if (fd >= 0 && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
    }
  } else {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  pidfd_.reset();
}

void collectWhenDone(const asio::any_io_executor& ex, Child child, Collected collected) {
  if (child.pidfd() < 0) {
    collectByPid(ex, child.pid(), std::chrono::milliseconds(10), std::move(collected));
  } else {
    base::UniqueFd fd = child.takePidfd();
    auto pidfd = std::make_unique<Pidfd>(ex, fd.get());
    fd.release();  // the handle owns it now
    awaitEnd(std::move(pidfd), std::move(collected));
  }
  child.release();  // the wait above collects it
}

}  // namespace wsc::pty
