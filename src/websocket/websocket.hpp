#pragma once
// The WebSocket layer of the console endpoint, its one public header: upgrade a request,
// read a whole message, send a message, close. Compression (permessage-deflate) is
// negotiated here and invisible to callers.
// Failures in websocket/: a call returns [[nodiscard]] std::optional of its failure (Failure,
// or the handshake check's Refusal), empty on success, with what it made in an out-parameter;
// a reader of bytes (frames, inflate) returns its state.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/unique_fd.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "websocket/frame.hpp"
#include "websocket/upgrader.hpp"

namespace wsc::websocket {

enum class Kind : std::uint8_t { Text = 1, Binary = 2 };

// A failed read or send. A close report (a received close frame, or the end of the
// stream as code 1006) carries its close code; every other failure has closeCode 0. Its text
// goes into the log as it is, e.g. "websocket: close 1001 (going away): bye".
struct Failure : base::Failure {
  int closeCode = 0;
  std::string closeReason;
  // The connection ended without a close frame: the end of the stream (code 1006), a reset,
  // or another network failure; not a close frame, nor a protocol fault of the client.
  bool lost = false;
  bool isClose() const { return closeCode != 0; }
};

// A failure that is no close report: its text alone.
inline Failure failure(std::string text) {
  Failure f;
  f.text = std::move(text);
  return f;
}

struct Handover;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads one whole message into `data` (fragments joined, inflated when compressed),
  // answering control frames on the way. Waits without a time limit. A text message is not
  // checked for valid UTF-8, on purpose: its bytes are typed keys for a terminal, which takes
  // any bytes, and refusing them would end a session over input the command could read.
  [[nodiscard]] virtual asio::awaitable<std::optional<Failure>> readMessage(Kind& kind, std::string& data) = 0;

  // The subprotocol selected in the handshake, or "" for none.
  virtual std::string_view subprotocol() const = 0;

  // Sends `payload` as one text message (one frame). Returns once the frame is handed to
  // the connection's writer; a network failure shows on this or a later send.
  [[nodiscard]] virtual asio::awaitable<std::optional<Failure>> sendText(std::string_view payload) = 0;

  // The same for one binary message.
  [[nodiscard]] virtual asio::awaitable<std::optional<Failure>> sendBinary(std::string_view payload) = 0;

  // Queues a close frame with `code` and `reason` behind every message handed to a send
  // before it; every later send fails with "websocket: close sent". Reading goes on: the
  // client's answering close frame comes out of readMessage as a close report.
  [[nodiscard]] virtual asio::awaitable<std::optional<Failure>> sendClose(int code, std::string_view reason) = 0;

  // Ends the connection with a close frame that goes next: the messages queued that no write
  // has started are dropped, so a client that reads slowly finds the close right after what
  // its socket already holds. Every later send fails, as after sendClose. The connection is
  // closed `limit` after the call whatever happens; reading goes on until then, so the
  // client's answering close frame still comes out of readMessage. Returns once the close
  // frame is on the wire, or once the connection has been closed.
  virtual asio::awaitable<void> closeWithin(int code, std::string_view reason,
                                            std::chrono::steady_clock::duration limit) = 0;

  // Lets what the client has sent be read before more is sent: when the reader waits for the
  // network and the network holds bytes for it, returns once the reader has had its turn
  // (a ping answered, a message handed to readMessage's caller); otherwise at once, after one
  // look at the socket. A sender that calls it between messages keeps the client's input
  // from waiting behind a stream of output; the reader's turn is one pass, so a client that
  // floods its input cannot hold the output up either.
  virtual asio::awaitable<void> letReaderIn() = 0;

  // Gives back the buffers of large messages already sent, which are otherwise kept for the
  // next one. For a sender whose output has gone quiet.
  virtual void releaseBuffers() = 0;

  // Waits until every message handed to sendText is on the wire, or sending has failed.
  virtual asio::awaitable<void> drain() = 0;

  // Closes the network connection at once, without a close frame. Pending reads and sends
  // fail; closing twice is harmless. What was handed to the socket still arrives: its sending
  // side ends, and what the client still sends is read and dropped until it closes, for a
  // short while at most (net/linger.hpp), since a socket closed with unread bytes is reset and
  // the reset throws away what its send buffer held.
  virtual void close() = 0;

  // Whether the connection has ended: closed here, or shut down or reset by the client, even
  // while bytes it sent earlier are still unread. Answers at once; waits for nothing.
  virtual bool ended() = 0;

  // Takes the connection off its event loop so that another loop can go on with it
  // (makeConn(executor, handover)): the descriptor, the bytes read and not yet used, and the
  // options. Only between messages, with nothing being sent (drain() first); fails otherwise,
  // or when the connection has ended. This object is left closed, without touching the wire.
  [[nodiscard]] virtual std::optional<Failure> handOver(Handover& out) = 0;
};

// Runs the handshake for `req` and makes the connection in `conn`. On refusal the response
// has been sent (the connection stays with the HTTP server); on other failures the
// connection has been closed. A failure's text is for the log; it has no close code.
[[nodiscard]] asio::awaitable<std::optional<Failure>> upgrade(http::ResponseWriter& w, const http::Request& req,
                                                              const Upgrader& settings, std::shared_ptr<Conn>& conn);

struct ConnOptions {
  bool compression = false;  // permessage-deflate was negotiated
  int windowBits = 15;       // the window outgoing messages are compressed with (9 to 15)
  std::size_t readLimit = frame::maxMessageSize;
  std::string subprotocol = {};  // selected in the handshake; "" for none
};

// A connection between two event loops. Compression keeps no state from one message to the
// next (no context takeover either way), so the options carry all of it.
struct Handover {
  base::UniqueFd fd;
  asio::ip::tcp protocol = asio::ip::tcp::v4();
  std::string unread;  // bytes read from the network that no message has used yet
  ConnOptions options;
};

// Goes on with a connection that Conn::handOver() took off another loop, on the loop of `ex`.
// Call it on that loop.
std::shared_ptr<Conn> makeConn(const asio::any_io_executor& ex, Handover handover);

// The connection behind Conn, made by upgrade() once the handshake has succeeded (or directly,
// by tests, over any connected TCP socket). It must be driven from one thread: its reads,
// sends and close() all run on the socket's executor, which one thread runs.
std::shared_ptr<Conn> makeConn(asio::ip::tcp::socket socket, ConnOptions options);

}  // namespace wsc::websocket
