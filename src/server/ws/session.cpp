#include "server/ws/session.hpp"

#include <asio/co_spawn.hpp>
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

using net::noThrow;

// The largest number of terminal bytes one read takes and one output message carries.
constexpr std::size_t ptyReadBufferSize = 1024;

asio::awaitable<void> readFromPty(std::shared_ptr<websocket::Conn> conn, std::shared_ptr<PtyHandle> pty) {
  std::array<char, ptyReadBufferSize> buf;
  std::size_t carried = 0;  // the start of a character whose last bytes are still to come
  std::string repaired;
  for (;;) {
    // Read what the terminal has and wait through the event loop only when it has nothing:
    // the output of a busy command then queues up while earlier messages are being sent, so
    // that one send carries several of them.
    std::error_code ec;
    const std::size_t room = buf.size() - carried;
    const std::size_t n = pty->read_some(asio::buffer(buf.data() + carried, room), ec);
    if (ec == asio::error::would_block) {
      auto [waited] = co_await pty->async_wait(PtyHandle::wait_read, noThrow);
      if (!waited) continue;
      ec = waited;
    }
    if (ec) {
      if (carried > 0) co_await conn->sendText("\xEF\xBF\xBD");  // an unfinished character
      co_await conn->drain();  // all the output the command left reaches the client first
      log::line("Error reading from pty:", ptyError("read", ec).text);
      conn->close();  // the output already handed over still arrives
      co_return;
    }
    const std::string_view got(buf.data(), carried + n);
    const OutputText text = completeCharacters(got, repaired);
    if (!text.send.empty()) {
      if (auto failure = co_await conn->sendText(text.send)) {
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
    if (n == room) co_await conn->letReaderIn();
  }
}

bool isResize(std::string_view msg) {
  return msg.size() >= resizePrefix.size() && msg.substr(0, resizePrefix.size()) == resizePrefix;
}

asio::awaitable<void> writeToPty(std::shared_ptr<websocket::Conn> conn, std::shared_ptr<PtyHandle> pty) {
  websocket::Kind kind;
  std::string msg;
  for (;;) {
    if (auto failure = co_await conn->readMessage(kind, msg)) {
      logReadFailure(*failure);
      co_return;
    }
    if (isResize(msg)) {
      handleResize(std::string_view(msg).substr(resizePrefix.size()), pty->native_handle());
    } else if (!msg.empty()) {
      // The usual case, all of it at once, needs no waiting.
      std::string_view input = msg;
      auto failed = writeInputNow(*pty, input);
      if (!failed && !input.empty()) failed = co_await writeInputLater(*conn, *pty, input);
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
  // Whichever way the session ends, an exception included, it closes its connection and (below)
  // hangs up its terminal.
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
  pty::Started started;
  if (const auto failed = pty::start(words, started)) {
    log::line("Error starting pty:", failed->text);
    co_return;
  }
  base::UniqueFd terminal(started.fd);
  auto ex = co_await asio::this_coro::executor;
  auto pty = std::make_shared<PtyHandle>(ex, terminal.get());
  terminal.release();
  std::error_code ignored;
  pty->non_blocking(true, ignored);  // input is written at once where the terminal takes it

  if (v2) {  // the session may outlive this connection: it hangs up its terminal itself
    auto session = std::make_shared<v2::Session>(pty, sessions);
    session->window.resize(window);
    pty::collectWhenDone(ex, started.pid, started.pidfd, v2::recordEnding(session));
    co_await v2::run(std::move(session), conn);
    co_return;
  }
  pty::collectWhenDone(ex, started.pid, started.pidfd);
  const base::ScopeExit closePty([&pty] {
    std::error_code ignored;
    pty->close(ignored);  // hangs up the command's terminal and ends the output pump's read
  });
  // An output pump that fails with an exception closes the connection, which ends the input
  // pump and with it the session.
  asio::co_spawn(ex, readFromPty(conn, pty), [conn](std::exception_ptr failed) {
    if (failed) conn->close();
  });
  co_await writeToPty(conn, pty);
}

}  // namespace wsc::server::ws
