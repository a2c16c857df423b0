/*
 * Peeks at a socket first and suspends only if that would block.
 */
#include "net/wait_readable.hpp"

#include "net/awaiting.hpp"

namespace wsc::net {

asio::awaitable<std::error_code> waitReadable(asio::ip::tcp::socket& socket) {
  char probe;
  std::error_code ec;
  // Peeking leaves the byte queued for the real read.
  socket.receive(asio::buffer(&probe, 1), asio::socket_base::message_peek, ec);
  if (ec != asio::error::would_block) co_return ec;
  auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, noThrow);
  co_return waited;
}

}  // namespace wsc::net
