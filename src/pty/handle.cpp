#include "pty/handle.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <string>

#include "base/errno_text.hpp"

namespace wsc::pty {

bool farSideClosed(const std::error_code& ec) {
  return ec == std::error_code(EIO, std::system_category());
}

asio::awaitable<bool> EndWatch::lookAgain() {
  if (looks_ == maxLooks) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1 << looks_));
  ++looks_;
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return true;
}

bool closedHere(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

base::Failure ptyError(const char* op, const std::error_code& ec) {
  std::string text = std::string(op) + " /dev/ptmx: ";
  if (closedHere(ec)) return {text + "file already closed"};  // the session closed the handle
  return {text + base::errnoText(ec.value())};
}

}  // namespace wsc::pty
