#include "http/connection.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <ctime>
#include <memory>
#include <optional>

#include "base/ascii.hpp"
#include "http/chunked.hpp"
#include "http/parser.hpp"
#include "http/response.hpp"
#include "http/token.hpp"
#include "log/log.hpp"
#include "net/address_text.hpp"
#include "net/awaiting.hpp"
#include "net/read_buffer.hpp"
#include "net/wait_readable.hpp"

namespace wsc::http {
namespace {

using asio::ip::tcp;

// Bytes read from the network in one go.
constexpr std::size_t readChunk = 16 * 1024;
// A body nobody reads is read and thrown away up to this size, so the connection can serve
// the next request; a longer one costs the connection instead.
constexpr std::uint64_t maxDiscard = 256 * 1024;
// After the last response, what the client still sends is read and dropped up to this
// amount, so that closing does not reset the connection under the response.
constexpr std::size_t maxLinger = 1024 * 1024;

// Results of co_await are kept in named variables before they are tested (net/awaiting.hpp).
class Connection final : public ResponseWriter {
 public:
  Connection(tcp::socket socket, const Router& router, std::string remote)
      : socket_(std::move(socket)), router_(router), remote_(std::move(remote)) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);  // for waitReadable
  }

  void close() {
    std::error_code ec;
    if (!hijacked_) socket_.close(ec);
  }

  asio::awaitable<void> run();

  asio::awaitable<std::error_code> respond(int status, std::vector<Header> headers, std::string_view body) override;
  std::size_t bufferedPastRequest() const override {
    return hijacked_ ? pastRequestAtHijack_ : buf_.size() - headLength_;
  }
  std::optional<base::Failure> hijack(std::optional<tcp::socket>& socket) override;

 private:
  asio::awaitable<bool> readMore();
  asio::awaitable<bool> readHead(ParseResult& result);
  asio::awaitable<bool> discardBody();
  asio::awaitable<bool> discardLength(std::uint64_t remaining);
  asio::awaitable<bool> discardChunked();
  asio::awaitable<void> linger();
  asio::awaitable<std::error_code> write(const std::string& bytes);
  bool closesAfterResponse() const;

  tcp::socket socket_;
  const Router& router_;
  std::string remote_;
  net::ReadBuffer buf_;
  Request req_;
  Framing framing_;
  std::size_t headLength_ = 0;  // the current request's head, still at the front of buf_
  bool responded_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  std::size_t pastRequestAtHijack_ = 0;
  bool broken_ = false;  // a write failed: nothing more goes out
};

// Waits until the client sends something before allocating a buffer for it, so that an idle
// connection holds no buffer; then reads what is there.
asio::awaitable<bool> Connection::readMore() {
  if (buf_.empty()) {
    buf_.release();
    const std::error_code ec = co_await net::waitReadable(socket_);
    if (ec) co_return false;
  }
  auto [ec, n] = co_await socket_.async_read_some(buf_.prepare(readChunk), net::noThrow);
  buf_.commit(n);
  co_return !ec && n > 0;
}

// Reads until the buffer holds a whole head or too much for one; the parser then decides.
asio::awaitable<bool> Connection::readHead(ParseResult& result) {
  std::size_t scanned = 0;
  while (true) {
    if (!buf_.empty()) {
      std::size_t end = findHeadEnd(buf_.data(), maxHeaderBytes, scanned);
      if (end != std::string_view::npos || buf_.size() >= maxHeaderBytes) {
        result = parseRequest(buf_.data(), req_, framing_);
        co_return true;
      }
      scanned = buf_.size();
    }
    const bool more = co_await readMore();
    if (!more) co_return false;
  }
}

bool Connection::closesAfterResponse() const {
  if (!framing_.keepAlive) return true;
  // The client waits for a 100 (Continue) before sending its body, and none is sent since no
  // handler reads bodies: whether the body will come is unknown, so the connection ends.
  if (framing_.expectContinue && framing_.body != BodyKind::None) return true;
  return framing_.body == BodyKind::Length && framing_.length > maxDiscard;
}

asio::awaitable<void> Connection::run() {
  while (true) {
    ParseResult head;
    const bool read = co_await readHead(head);
    if (!read) co_return;
    if (head.state == ParseState::Malformed) {
      const std::error_code failed = co_await write(formatRefusal(head.status, head.reason, std::time(nullptr)));
      if (!failed) co_await linger();
      co_return;
    }
    req_.remoteAddr = remote_;
    headLength_ = head.consumed;
    responded_ = false;
    closeAfter_ = closesAfterResponse();
    co_await router_.serve(*this, req_);
    if (hijacked_) co_return;
    if (!responded_) co_await respond(200, std::vector<Header>(), "");
    if (broken_) co_return;
    if (closeAfter_) {
      co_await linger();
      co_return;
    }
    buf_.consume(headLength_);
    headLength_ = 0;
    const bool discarded = co_await discardBody();
    if (!discarded) co_return;
  }
}

asio::awaitable<bool> Connection::discardBody() {
  switch (framing_.body) {
    case BodyKind::None: co_return true;
    case BodyKind::Length: co_return co_await discardLength(framing_.length);
    case BodyKind::Chunked: co_return co_await discardChunked();
  }
  co_return false;
}

asio::awaitable<bool> Connection::discardLength(std::uint64_t remaining) {
  while (true) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf_.size()));
    buf_.consume(take);
    remaining -= take;
    if (remaining == 0) co_return true;
    const bool more = co_await readMore();
    if (!more) co_return false;
  }
}

asio::awaitable<bool> Connection::discardChunked() {
  ChunkedDiscarder body;
  while (true) {
    std::size_t used = 0;
    ChunkedDiscarder::Result r = body.feed(buf_.data(), used);
    buf_.consume(used);
    if (r == ChunkedDiscarder::Result::Done) co_return true;
    if (r == ChunkedDiscarder::Result::Malformed || body.dataBytes() > maxDiscard) co_return false;
    const bool more = co_await readMore();
    if (!more) co_return false;
  }
}

// Ends the connection after its last response: no more sending, then what the client still
// has in flight is read and dropped until it closes its side.
asio::awaitable<void> Connection::linger() {
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  buf_.release();
  std::size_t drained = 0;
  while (!ec && drained < maxLinger) {
    const bool more = co_await readMore();
    if (!more) break;
    drained += buf_.size();
    buf_.release();
  }
  socket_.close(ec);
}

asio::awaitable<std::error_code> Connection::write(const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), net::noThrow);
  if (ec) broken_ = true;
  co_return ec;
}

asio::awaitable<std::error_code> Connection::respond(int status, std::vector<Header> headers, std::string_view body) {
  if (hijacked_) co_return std::make_error_code(std::errc::not_connected);
  if (responded_) co_return std::make_error_code(std::errc::operation_not_permitted);
  responded_ = true;
  for (const Header& h : headers) {
    if (base::equalFold(h.name, "Connection") && listContains(h.value, "close", Strictness::Lenient)) closeAfter_ = true;
  }
  ResponseHead head;
  head.status = status;
  head.headers = std::move(headers);
  head.bodyLength = body.size();
  head.headRequest = req_.method == "HEAD";
  head.closing = closeAfter_;
  head.http11 = req_.minor >= 1;
  head.http10KeepAlive = req_.minor == 0 && framing_.keepAlive;
  std::string out = formatHead(head, std::time(nullptr));
  if (!head.headRequest && bodyAllowed(status)) out.append(body);
  co_return co_await write(out);
}

std::optional<base::Failure> Connection::hijack(std::optional<tcp::socket>& socket) {
  if (hijacked_) return base::Failure{"http: connection has been hijacked"};
  if (responded_) return base::Failure{"http: hijack after the response was sent"};
  hijacked_ = true;
  // The new owner reads the socket itself; the read buffer would otherwise stay allocated
  // for the whole life of the taken-over connection.
  pastRequestAtHijack_ = buf_.size() - headLength_;
  buf_.release();
  headLength_ = 0;
  socket.emplace(std::move(socket_));
  return std::nullopt;
}

}  // namespace

namespace {

asio::awaitable<void> serveRequests(tcp::socket socket, const Router& router) {
  std::string remote = net::peerAddressText(socket.native_handle());
  std::optional<Connection> conn;
  std::optional<std::string> fault;
  try {
    conn.emplace(std::move(socket), router, remote);
    co_await conn->run();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (fault) {
    log::stampedError("http: exception serving " + remote + ": " + *fault);
    if (conn) conn->close();
  }
}

}  // namespace

void serveConnection(asio::io_context& loop, base::UniqueFd fd, int family, const Router& router) {
  // Made on the connection's own loop, which registers the socket there.
  asio::post(loop, [&loop, fd = std::move(fd), family, &router]() mutable {
    auto socket = std::make_unique<tcp::socket>(loop);
    std::error_code ec;
    socket->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) {
      log::stampedError("http: exception serving " + net::peerAddressText(fd.get()) + ": " + ec.message());
      return;  // fd is closed on the way out
    }
    fd.release();
    // A connection that has sent nothing holds only its socket and this one wait; the
    // connection's coroutine and state are made when the first bytes arrive. The socket was
    // just registered with the event loop, which reports bytes that came before the wait too.
    tcp::socket& s = *socket;
    s.async_wait(tcp::socket::wait_read, [socket = std::move(socket), &router](std::error_code ec) {
      if (ec) return;
      asio::co_spawn(socket->get_executor(), serveRequests(std::move(*socket), router), asio::detached);
    });
  });
}

}  // namespace wsc::http
