#include "net/linger.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <array>
#include <chrono>
#include <memory>

#include "net/awaiting.hpp"

namespace wsc::net {
namespace {

constexpr auto lingerLimit = std::chrono::seconds(2);
constexpr std::size_t lingerBytes = 1024 * 1024;

asio::awaitable<void> linger(std::shared_ptr<asio::ip::tcp::socket> socket) {
  std::error_code ec;
  socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  asio::steady_timer limit(socket->get_executor(), lingerLimit);
  limit.async_wait([socket](std::error_code waited) {
    std::error_code ignored;
    if (!waited) socket->cancel(ignored);
  });
  std::array<char, 4096> dropped;
  std::size_t read = 0;
  while (!ec && read < lingerBytes) {
    auto [failed, n] = co_await socket->async_read_some(asio::buffer(dropped), noThrow);
    ec = failed;
    read += n;
  }
  limit.cancel();
  socket->close(ec);
}

}  // namespace

void lingerAndClose(asio::ip::tcp::socket socket) noexcept {
  if (!socket.is_open()) return;
  try {
    auto owned = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    const auto ex = owned->get_executor();
    asio::co_spawn(ex, linger(std::move(owned)), asio::detached);
  } catch (...) {  // no memory for the wait: closed at once, as before it was moved
    std::error_code ignored;
    socket.close(ignored);
  }
}

}  // namespace wsc::net
