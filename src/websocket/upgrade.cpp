// upgrade(): answers a handshake with a refusal, or takes the connection over and writes 101.
#include <asio/write.hpp>

#include "http/response.hpp"
#include "net/address_text.hpp"
#include "net/awaiting.hpp"
#include "websocket/handshake.hpp"
#include "websocket/websocket.hpp"

namespace wsc::websocket {
namespace {

// The version header tells a refused client which protocol version is spoken here.
asio::awaitable<void> refuse(http::ResponseWriter& w, int status) {
  const std::string_view phrase = http::reasonPhrase(status);
  std::vector<http::Header> headers{
      {"Sec-Websocket-Version", "13"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"X-Content-Type-Options", "nosniff"},
  };
  co_await w.respond(status, std::move(headers), std::string(phrase) + "\n");
}

}  // namespace

asio::awaitable<std::optional<Failure>> upgrade(http::ResponseWriter& w, const http::Request& req,
                                                const Upgrader& settings, std::shared_ptr<Conn>& conn) {
  if (auto refusal = handshake::check(req, settings)) {
    co_await refuse(w, refusal->status);
    co_return failure(std::move(refusal->text));
  }
  handshake::Offer offer;
  if (settings.enableCompression) offer = handshake::parseExtensions(req.values("Sec-Websocket-Extensions"));
  const std::string_view subprotocol =
      handshake::selectSubprotocol(req.values("Sec-Websocket-Protocol"), settings.subprotocols);
  const std::string accept = handshake::acceptKey(req.values("Sec-Websocket-Key").front());
  const bool earlyData = w.bufferedPastRequest() > 0;

  std::optional<asio::ip::tcp::socket> socket;
  if (auto failed = w.hijack(socket)) {
    co_await refuse(w, 500);
    co_return failure(std::move(failed->text));
  }
  std::error_code ignored;
  if (earlyData) {
    socket->close(ignored);
    co_return failure("websocket: client sent data before handshake is complete");
  }
  // Taken now: a connection that failed may no longer tell its peer's address.
  const auto local = socket->local_endpoint(ignored), remote = socket->remote_endpoint(ignored);
  const std::string response = handshake::response(accept, offer.deflate, subprotocol);
  auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(response), net::noThrow);
  if (ec) {
    std::string text = net::networkErrorText("write", local, remote, ec, false);
    socket->close(ignored);
    co_return failure(std::move(text));
  }
  conn = makeConn(std::move(*socket), ConnOptions{.compression = offer.deflate,
                                                  .windowBits = offer.windowBits,
                                                  .subprotocol = std::string(subprotocol)});
  co_return std::nullopt;
}

}  // namespace wsc::websocket
