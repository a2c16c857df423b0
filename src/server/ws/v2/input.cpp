#include "server/ws/v2/input.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "net/awaiting.hpp"
#include "net/event_loop.hpp"
#include "server/ws/resize.hpp"
#include "server/ws/terminal_input.hpp"
#include "server/ws/v2/message.hpp"
#include "server/ws/v2/session.hpp"

namespace wsc::server::ws::v2 {
namespace {

// The close code a browser sends when its page goes away (RFC 6455 7.4.1).
constexpr int goingAwayCode = 1001;

// Counts input bytes the terminal has taken, for a connection that asked for hints. The first
// write to be uncovered sets the hint clock for its due time.
void written(Session& s, Attachment& a, std::size_t n) {
  if (n == 0 || a.superseded() || !a.hints().any()) return;
  const bool first = !s.echoes.uncovered();
  s.echoes.wrote(n, std::chrono::steady_clock::now());
  if (first) s.hintClock.cancel();
}

// Input goes to the terminal as under the plain protocol. While the terminal holds it back,
// the window is not applied: the command may be waiting to write before it reads again.
[[nodiscard]] asio::awaitable<std::optional<base::Failure>> writeInput(Session& s, const std::shared_ptr<Attachment>& a,
                                                                      std::string_view input) {
  const std::size_t size = input.size();
  auto failed = writeInputNow(*s.pty, input);
  if (!failed) written(s, *a, size - input.size());
  if (!failed && !input.empty()) {
    s.window.holdingInput(true);
    s.wake.cancel();
    failed = co_await writeInputLater(a->conn(), *s.pty, input);
    s.window.holdingInput(false);
    if (!failed) written(s, *a, input.size());
  }
  if (failed) co_return failed;
  // The mode is read once the terminal has answered (the output pump, after the echo) or the
  // write has fallen due with no answer: here it would be on the way to the echo.
  net::expectQuickReply();  // the echo, and often the next keystroke, follow at once
  co_return std::nullopt;
}

// A client's `h`: the hints start afresh, the input count at 0, and a client that asked for the
// mode is told it at once.
asio::awaitable<void> askHints(Session& s, const std::shared_ptr<Attachment>& a, std::string_view letters) {
  a->hints().ask(letters);
  s.echoes.reset();
  s.hintClock.cancel();
  if (a->hints().mode) co_await tellMode(s, a, true);
}

// Sends a new connection the session's identity; the session then has it sent the output it
// lacks. A coroutine of its own, so that the frame that lives as long as the connection holds
// none of this.
asio::awaitable<void> greet(const std::shared_ptr<Session>& session, const std::shared_ptr<Attachment>& a) {
  Session& s = *session;
  // A new connection's queue is empty: the identity is queued at once, before any output, and
  // the hints this server offers right behind it.
  const std::string hello = "s" + identityText(s.identity);
  const std::string offer = "h" + std::string(offeredHints);
  auto failure = co_await a->conn().sendBinary(hello);
  if (!failure) failure = co_await a->conn().sendBinary(offer);
  if (failure) {
    if (!a->superseded()) {
      log::line("Error writing to websocket:", failure->text);
      s.step(Event::SendFailed, a);
    }
    co_return;
  }
  s.step(Event::IdentitySent, a, {.behind = a->delivered() < s.window.sentTotal()});
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<Session> session, std::shared_ptr<Attachment> a) {
  using Type = ClientMessage::Type;
  Session& s = *session;
  websocket::Conn& conn = a->conn();
  Event end = Event::Closed;
  try {
    co_await greet(session, a);

    websocket::Kind kind;
    std::string msg;
    for (;;) {
      auto failure = co_await conn.readMessage(kind, msg);
      if (a->superseded()) {
        if (failure) break;
        continue;
      }
      if (failure) {
        logReadFailure(*failure);
        // 1001 (going away) is what a browser sends for a page that is reloaded, navigated
        // away from or put into its back/forward cache: the page means to come back, so the
        // session waits for it as for a connection that dropped.
        if (failure->lost || failure->closeCode == goingAwayCode) end = Event::Dropped;
        break;
      }
      const ClientMessage m = parseClientMessage(msg);
      std::optional<std::string_view> fault;
      const bool hungUp = !s.pty->is_open();
      if ((m.type == Type::Input || m.type == Type::Resize) && hungUp) {
        // A terminal hung up while the command's end is awaited takes nothing more: input and
        // sizes that come meanwhile are dropped.
      } else if (m.type == Type::Input) {
        const auto failed = co_await writeInput(s, a, m.payload);
        if (failed) {
          if (!a->superseded()) log::line("Error writing to pty:", failed->text);
          // A client that went while the terminal held its input back sent no close frame
          // that was read: the session waits for it as for any dropped connection.
          if (conn.ended()) end = Event::Dropped;
          break;
        }
      } else if (m.type == Type::Resize) {
        handleResize(m.payload, s.pty->native_handle());
      } else if (m.type == Type::Ack || m.type == Type::Window) {
        // Only a pump that waits for room waits for these; one that waits for the hints'
        // deadline is not woken by every acknowledgement of a stream.
        const bool full = s.window.room() == 0;
        if (m.type == Type::Ack) {
          fault = s.window.acknowledge(m.value);
          s.kept.acknowledge(s.window.acked());
        } else {
          s.window.resize(m.value);
        }
        if (full) s.wake.cancel();
      } else if (m.type == Type::Grace) {
        s.grace = std::chrono::seconds(m.value);
      } else if (m.type == Type::Hints) {
        co_await askHints(s, a, m.payload);
      } else if (m.type == Type::Resume) {
        fault = "wsconsole.v2: unexpected resume";
      } else if (m.type == Type::Fault) {
        fault = m.fault;
      }
      if (fault) {
        co_await refuse(a, *fault);
        break;
      }
      if (msg.capacity() > keptInputCapacity) std::string().swap(msg);
    }
  } catch (...) {
    a->close();
    s.step(Event::Broke, s.attached);
    throw;
  }
  a->close();
  s.step(end, a, {.grace = s.grace.count() > 0});
}

}  // namespace wsc::server::ws::v2
