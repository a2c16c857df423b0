#include "pty/pty.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include <asio/posix/stream_descriptor.hpp>

namespace wsc::pty {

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
  d.async_wait(asio::posix::stream_descriptor::wait_read, [pidfd = std::move(pidfd)](std::error_code) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd->native_handle()), &info, WEXITED | WNOHANG);
  });
}

}  // namespace wsc::pty
