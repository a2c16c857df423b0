#pragma once
// The WebSocket layer of the console endpoint: upgrade a request, read a whole message,
// send a text message, close. Compression (permessage-deflate) is negotiated here and
// invisible to callers.
// Failures in websocket/: a call returns std::optional of its failure (Failure, or the
// handshake check's Refusal), empty on success, with what it made in an out-parameter; a
// reader of bytes (frames, inflate) returns its state.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace wsc::websocket {

struct Upgrader {
  bool (*checkOrigin)(const http::Request&) = nullptr;  // nullptr: same-origin check
  bool enableCompression = false;
  // The subprotocols this endpoint speaks, in order of preference: the first of them that the
  // client offers is selected. Empty: none is ever selected and the offer is ignored.
  std::span<const std::string_view> subprotocols = {};
};

enum class Kind : std::uint8_t { Text = 1, Binary = 2 };

// A failed read or send. A close report (a received close frame, or the end of the
// stream as code 1006) carries its close code; every other failure has closeCode 0.
struct Failure {
  std::string text;  // as it goes into the log, e.g. "websocket: close 1001 (going away): bye"
  int closeCode = 0;
  std::string closeReason;
  bool isClose() const { return closeCode != 0; }
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads one whole message into `data` (fragments joined, inflated when compressed),
  // answering control frames on the way. Waits without a time limit.
  virtual asio::awaitable<std::optional<Failure>> readMessage(Kind& kind, std::string& data) = 0;

  // The subprotocol selected in the handshake, or "" for none.
  virtual std::string_view subprotocol() const = 0;

  // Sends `payload` as one text message (one frame). Returns once the frame is handed to
  // the connection's writer; a network failure shows on this or a later send.
  virtual asio::awaitable<std::optional<Failure>> sendText(std::string_view payload) = 0;

  // The same for one binary message.
  virtual asio::awaitable<std::optional<Failure>> sendBinary(std::string_view payload) = 0;

  // Queues a close frame with `code` and `reason` behind every message handed to a send
  // before it; every later send fails with "websocket: close sent". Reading goes on: the
  // client's answering close frame comes out of readMessage as a close report.
  virtual asio::awaitable<std::optional<Failure>> sendClose(int code, std::string_view reason) = 0;

  // Waits until every message handed to sendText is on the wire, or sending has failed.
  virtual asio::awaitable<void> drain() = 0;

  // Closes the network connection at once, without a close frame. Pending reads and sends
  // fail; closing twice is harmless.
  virtual void close() = 0;

  // Whether the connection has ended: closed here, or shut down or reset by the client, even
  // while bytes it sent earlier are still unread. Answers at once; waits for nothing.
  virtual bool ended() = 0;
};

// Runs the handshake for `req` and makes the connection in `conn`. On refusal the response
// has been sent (the connection stays with the HTTP server); on other failures the
// connection has been closed. A failure's text is for the log; it has no close code.
asio::awaitable<std::optional<Failure>> upgrade(http::ResponseWriter& w, const http::Request& req,
                                                const Upgrader& settings, std::shared_ptr<Conn>& conn);

}  // namespace wsc::websocket
