#pragma once
// The connection behind Conn, made once the handshake has succeeded (or directly, by tests,
// over any connected TCP socket).
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "websocket/frame.hpp"
#include "websocket/websocket.hpp"

namespace wsc::websocket {

struct ConnOptions {
  bool compression = false;  // permessage-deflate was negotiated
  int windowBits = 15;       // the window outgoing messages are compressed with (9 to 15)
  std::size_t readLimit = frame::maxMessageSize;
  std::string subprotocol = {};  // selected in the handshake; "" for none
};

// A failure that is no close report: its text alone.
inline Failure failure(std::string text) {
  Failure f;
  f.text = std::move(text);
  return f;
}

// The connection must be driven from one thread: its reads, sends and close() all run on
// the socket's executor, which one thread runs.
std::shared_ptr<Conn> makeConn(asio::ip::tcp::socket socket, ConnOptions options);

// The text of a failed network operation, e.g.
// "read tcp 127.0.0.1:8080->127.0.0.1:5555: connection reset by peer". `closedHere`: this
// side closed the socket, which the text calls "use of closed network connection".
std::string networkErrorText(std::string_view op, const asio::ip::tcp::endpoint& local,
                             const asio::ip::tcp::endpoint& remote, const std::error_code& ec, bool closedHere);

}  // namespace wsc::websocket
