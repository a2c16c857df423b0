#include "pty/pty.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

namespace wsc::pty {
namespace {

asio::awaitable<void> collect(asio::posix::stream_descriptor pidfd) {
  // A pidfd becomes readable when its process has ended. Should the wait end otherwise (the
  // event loop shutting down), the look costs nothing and the descriptor is closed all the same.
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::experimental::as_tuple(asio::use_awaitable));
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &info, WEXITED | WNOHANG);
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
  asio::co_spawn(ex, collect(asio::posix::stream_descriptor(ex, fd)), asio::detached);
}

}  // namespace wsc::pty
