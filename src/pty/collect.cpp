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

}  // namespace

void collectWhenDone(const asio::any_io_executor& ex, pid_t pid) {
  // The pidfd is close-on-exec by its nature; the descriptor object closes it when the
  // waiting ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    ::waitpid(pid, nullptr, WNOHANG);  // without a pidfd, only a program already ended is collected
    return;
  }
  // A pidfd becomes readable when its process has ended. Should the wait end otherwise (the
  // event loop shutting down), the look costs nothing and the descriptor is closed all the
  // same. A plain completion handler: this wait lives as long as the command, often longer
  // than its session, and needs no coroutine frame for it.
  auto pidfd = std::make_unique<asio::posix::stream_descriptor>(ex, fd);
  auto& d = *pidfd;
  d.async_wait(asio::posix::stream_descriptor::wait_read, [pidfd = std::move(pidfd)](std::error_code) mutable {
    collectOrRetry(std::move(pidfd), std::chrono::milliseconds(1));
  });
}

}  // namespace wsc::pty
