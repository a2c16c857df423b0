#include "server/ws/terminal_input.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <chrono>

#include "log/log.hpp"
#include "net/awaiting.hpp"

namespace wsc::server::ws {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::noThrow;

// A command that never reads its input holds a terminal write for ever, and the input pump
// then reads nothing more from the client. A write that cannot finish at once is therefore
// watched: once a second the connection is looked at, and the write is abandoned once the
// client has gone or the connection has been closed here, so that such a session still ends.
constexpr auto writeCheckInterval = std::chrono::seconds(1);

asio::awaitable<void> untilConnectionEnds(websocket::Conn& conn) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(writeCheckInterval);
    auto [ec] = co_await tick.async_wait(noThrow);
    if (ec || conn.ended()) co_return;
  }
}

}  // namespace

void logReadFailure(const websocket::Failure& f) {
  if (f.isClose() && f.closeCode != 1001 && f.closeCode != 1006) return;
  log::line("Error reading from websocket:", f.text);
}

std::optional<base::Failure> writeInputNow(PtyHandle& pty, std::string_view& input) {
  std::error_code ec;
  const std::size_t n = pty.write_some(asio::buffer(input), ec);
  if (ec && ec != asio::error::would_block) return ptyError("write", ec);
  input.remove_prefix(ec ? 0 : n);
  return std::nullopt;
}

asio::awaitable<std::optional<base::Failure>> writeInputLater(websocket::Conn& conn, PtyHandle& pty,
                                                              std::string_view input) {
  auto done = co_await (asio::async_write(pty, asio::buffer(input), noThrow) || untilConnectionEnds(conn));
  if (done.index() == 1) co_return base::Failure{"write /dev/ptmx: the connection has ended"};
  const std::error_code ec = std::get<0>(std::get<0>(done));
  if (ec) co_return ptyError("write", ec);
  co_return std::nullopt;
}

}  // namespace wsc::server::ws
