#include "server/ws/session.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"
#include "log/log.hpp"
#include "net/awaiting.hpp"
#include "net/event_loop.hpp"
#include "pty/pty.hpp"
#include "server/ws/output_text.hpp"
#include "server/ws/terminal_input.hpp"
#include "server/ws/resize.hpp"
#include "server/ws/v2/message.hpp"
#include "server/ws/v2/resume.hpp"
#include "server/ws/v2/session.hpp"

namespace wsc::server::ws {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::noThrow;

// The largest number of terminal bytes one read takes and one output message carries.
constexpr std::size_t ptyReadBufferSize = 1024;

// The command's terminal as a handle of this event loop, which owns `fd` from now on.
// Non-blocking: input is written at once where the terminal takes it.
PtyHandle onThisLoop(const asio::any_io_executor& ex, base::UniqueFd& fd) {
  PtyHandle pty(ex, fd.get());
  fd.release();
  std::error_code ignored;
  pty.non_blocking(true, ignored);
  return pty;
}

bool isResize(std::string_view msg) {
  return msg.size() >= resizePrefix.size() && msg.substr(0, resizePrefix.size()) == resizePrefix;
}

// A session of the plain protocol: one connection, one terminal and a pump in each direction.
// The command's end closes the connection after the last of its output; the input side's end,
// whichever way it comes, stops the session, which ends the output side too.
class PlainSession {
 public:
  PlainSession(std::shared_ptr<websocket::Conn> conn, PtyHandle pty) : conn_(std::move(conn)), pty_(std::move(pty)) {}

  // Each direction runs to its own end and neither cancels the other: when the command ends,
  // the input side's read fails on the closed connection and is logged as such (`||` would
  // cancel it instead). Returns once both have ended; then rethrows the exception that ended one.
  asio::awaitable<void> run() {
    co_await (output() && input());
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Closes the connection and hangs up the terminal, which sends the command SIGHUP; the
  // pending read or wait of each direction then ends, and so does the direction.
  void stop() {
    conn_->close();
    std::error_code ignored;
    pty_.close(ignored);
  }

  // The terminal's end closes the connection after the last of the output (readFromPty).
  asio::awaitable<void> output() { co_await keepingFailure(readFromPty()); }

  // The input side's end, whichever way it comes, stops the session.
  asio::awaitable<void> input() {
    co_await keepingFailure(writeToPty());
    stop();
  }

  // Runs one direction. An exception that ends it stops the session and is kept until both
  // have ended, so that the other still ends in its usual way and logs what it logs.
  asio::awaitable<void> keepingFailure(asio::awaitable<void> direction) {
    try {
      co_await std::move(direction);
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
      stop();
    }
  }

  asio::awaitable<void> readFromPty();
  asio::awaitable<void> writeToPty();

  std::shared_ptr<websocket::Conn> conn_;
  PtyHandle pty_;
  std::exception_ptr failure_;
};

asio::awaitable<void> PlainSession::readFromPty() {
  std::array<char, ptyReadBufferSize> buf;
  std::size_t carried = 0;  // the start of a character whose last bytes are still to come
  std::string repaired;
  pty::EndWatch endWatch;
  for (;;) {
    // Read what the terminal has and wait through the event loop only when it has nothing:
    // the output of a busy command then queues up while earlier messages are being sent, so
    // that one send carries several of them.
    std::error_code ec;
    const std::size_t room = buf.size() - carried;
    const std::size_t n = pty_.read_some(asio::buffer(buf.data() + carried, room), ec);
    if (ec == asio::error::would_block) {
      auto [waited] = co_await pty_.async_wait(PtyHandle::wait_read, noThrow);
      if (!waited) continue;
      ec = waited;
    }
    // The command's last output can come after the terminal has said it closed.
    if (pty::farSideClosed(ec) && co_await endWatch.lookAgain()) continue;
    if (ec) {
      if (carried > 0) co_await conn_->sendText("\xEF\xBF\xBD");  // an unfinished character
      co_await conn_->drain();  // all the output the command left reaches the client first
      log::line("Error reading from pty:", ptyError("read", ec).text);
      // The output already handed over still arrives; the input side's read then fails, and
      // its end stops the session.
      conn_->close();
      co_return;
    }
    if (n > 0) endWatch.sawOutput();
    const std::string_view got(buf.data(), carried + n);
    const OutputText text = completeCharacters(got, repaired);
    if (!text.send.empty()) {
      if (auto failure = co_await conn_->sendText(text.send)) {
        log::line("Error writing to websocket:", failure->text);
        co_return;
      }
    }
    carried = text.carried;
    std::memmove(buf.data(), got.data() + got.size() - carried, carried);
    // A read that filled the buffer leaves the terminal with more: before the next one, the
    // input pump takes what the client has sent (a Ctrl-C, a ping, a close), which would
    // otherwise wait until the terminal is empty or the send queue full. A read that emptied
    // the terminal waits above, where the input pump has its turn anyway.
    if (n == room) co_await conn_->letReaderIn();
  }
}

asio::awaitable<void> PlainSession::writeToPty() {
  websocket::Kind kind;
  std::string msg;
  for (;;) {
    if (auto failure = co_await conn_->readMessage(kind, msg)) {
      logReadFailure(*failure);
      co_return;
    }
    if (isResize(msg)) {
      handleResize(std::string_view(msg).substr(resizePrefix.size()), pty_.native_handle());
    } else if (!msg.empty()) {
      // The usual case, all of it at once, needs no waiting.
      std::string_view input = msg;
      auto failed = writeInputNow(pty_, input);
      if (!failed && !input.empty()) failed = co_await writeInputLater(*conn_, pty_, input);
      if (failed) {
        log::line("Error writing to pty:", failed->text);
        co_return;
      }
      net::expectQuickReply();  // the echo, and often the next keystroke, follow at once
    }
    if (msg.capacity() > keptInputCapacity) std::string().swap(msg);
  }
}

}  // namespace

// Every origin is welcome: the server serves no page of its own, so every browser client
// comes from another origin.
static bool acceptAnyOrigin(const http::Request&) { return true; }

// The protocols offered beside the plain one, which every client gets that asks for none.
static constexpr std::string_view subprotocols[] = {v2::subprotocol};

// The fixed upgrade settings of every console connection. The handshake has no time limit.
static const websocket::Upgrader wsUpgrader{
    .checkOrigin = acceptAnyOrigin,
    .enableCompression = true,
    .subprotocols = subprotocols,
};

asio::awaitable<void> handleConnection(http::ResponseWriter& w, const http::Request& req,
                                       const std::vector<std::string>& words,
                                       const std::shared_ptr<v2::Registry>& sessions) {
  std::shared_ptr<websocket::Conn> conn;
  const auto refused = co_await websocket::upgrade(w, req, wsUpgrader, conn);
  if (refused) {
    log::line("Error upgrading connection:", refused->text);
    co_return;
  }
  // Whichever way this ends, an exception included, the connection is closed: a session
  // closes it itself, and a connection that gets none is closed here.
  const base::ScopeExit closeConn([&conn] { conn->close(); });
  const bool v2 = conn->subprotocol() == v2::subprotocol;
  if (v2 && v2::wantsResume(req.query)) {  // attaches to a session that exists: nothing to start
    co_await v2::resume(conn, sessions);
    co_return;
  }

  std::uint64_t window = v2::defaultWindow;
  if (v2) {
    if (const auto fault = v2::windowInQuery(req.query, window)) {
      co_await v2::refuse(conn, *fault);
      co_return;
    }
  }

  if (words.empty()) {
    log::line("Error starting pty:", "the command line holds no words");
    co_return;
  }
  // From here the terminal and the command are owned: an exception on the way closes the one
  // and collects the other (pty/pty.hpp).
  pty::Started started;
  if (const auto failed = pty::start(words, started)) {
    log::line("Error starting pty:", failed->text);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  if (v2) {  // the session may outlive this connection: it hangs up its terminal itself
    auto session = std::make_shared<v2::Session>(std::make_shared<PtyHandle>(onThisLoop(ex, started.fd)), sessions);
    session->window.resize(window);
    session->commandPid = started.child.pid();
    pty::collectWhenDone(ex, std::move(started.child), v2::recordEnding(session));
    co_await v2::run(std::move(session), conn);
    co_return;
  }
  PlainSession session(conn, onThisLoop(ex, started.fd));
  pty::collectWhenDone(ex, std::move(started.child));
  co_await session.run();
}

}  // namespace wsc::server::ws
