#include "server/ws/v2_session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <tuple>

#include "base/scope_exit.hpp"
#include "base/utf8.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "net/awaiting.hpp"
#include "net/event_loop.hpp"
#include "server/ws/output_text.hpp"
#include "server/ws/resize.hpp"
#include "server/ws/v2_message.hpp"
#include "server/ws/v2_output.hpp"
#include "server/ws/v2_registry.hpp"

namespace wsc::server::ws::v2 {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::noThrow;
using Clock = asio::steady_timer::clock_type;

// The command's end is usually known a moment after its terminal closes. One that closed its
// terminal and runs on is given this long to end by itself; then the terminal is hung up, as
// when a client leaves, and its end (often SIGHUP's) is waited for as long as it takes.
constexpr auto endingWait = std::chrono::seconds(2);
// How long the client has to answer the server's close frame before the connection is closed.
constexpr auto closeWait = std::chrono::seconds(2);

// The 64 KiB message buffer, and the connection's buffers of large messages, are kept from
// one message to the next while output keeps coming (taking fresh heap and fresh pages for
// every message cost a fifth of the server's time in a stream) and given back once output
// has paused this long, so a session whose command has gone quiet holds none of them.
constexpr auto quietRelease = std::chrono::seconds(1);

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // for one the terminal never finished

// The most output a session keeps. Within the window it never comes near (what stands
// unacknowledged is at most three windows, when every byte read had to be replaced by U+FFFD),
// but while the terminal holds the client's input back the window is not applied, and a
// client whose acknowledgements wait behind that input cannot free anything: beyond this the
// oldest output is given up, and a resume from before it is refused.
constexpr std::uint64_t keptLimit = 3 * maxWindow + 3;

// How long a connection opened to resume has to send its request.
constexpr auto resumeWait = std::chrono::seconds(10);

constexpr std::string_view takenOver = "wsconsole.v2: session taken over";
constexpr int takenOverCode = 4001;
// The close code a browser sends when its page goes away (RFC 6455 7.4.1).
constexpr int goingAwayCode = 1001;

// Sleeps on the wake timer until `deadline` or until something changes; the caller looks again.
asio::awaitable<void> sleepUntil(Session& s, Clock::time_point deadline) {
  s.wake.expires_at(deadline);
  auto [ec] = co_await s.wake.async_wait(noThrow);
  (void)ec;
}

// Ends the session: no connection finds it any more, its pumps stop, and its terminal is hung
// up, which sends the command SIGHUP. Its connection, if any, is its caller's to close.
void endSession(Session& s) {
  if (s.over) return;
  s.over = true;
  registry().remove(s.identity);
  s.wake.cancel();
  if (s.detachedWait) s.detachedWait->cancel();
  std::error_code ignored;
  s.pty->close(ignored);  // hangs up the command's terminal and ends the output pump's read
}

// ---- output ----

// Reads what the terminal has while the message and the window have room, so the output of a
// busy command leaves in large messages and an echo at once. `got` counts the bytes read; the
// failure that stopped the reads is would_block when the terminal had no more (a short first
// read stops them without one).
std::error_code readAvailable(PtyHandle& pty, OutputMessage& msg, std::uint64_t room, std::size_t& got) {
  got = 0;
  std::error_code ec;
  while (got < room && !msg.full()) {
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(room - got, maxOutputPerMessage));
    const std::span<char> space = msg.space(limit);
    const std::size_t n = pty.read_some(asio::buffer(space.data(), space.size()), ec);
    if (ec) break;
    msg.added(n);
    got += n;
    // A read that leaves the small array unfilled has emptied the terminal: an echo leaves
    // now, without a read that would only find nothing.
    if (!msg.large() && n < space.size()) break;
  }
  return ec;
}

// Output that was not UTF-8 and grew in the repair goes out in messages of whole characters.
asio::awaitable<std::optional<websocket::Failure>> sendInPieces(websocket::Conn& conn, std::string_view text) {
  std::string message;
  while (!text.empty()) {
    const std::size_t n = base::utf8::completePrefix(text.substr(0, maxOutputPerMessage));
    message.assign("o");
    message.append(text.substr(0, n));
    text.remove_prefix(n);
    auto failure = co_await conn.sendBinary(message);
    if (failure) co_return failure;
  }
  co_return std::nullopt;
}

// A send to the session's connection failed: it gets nothing more, and its input side, which
// fails too, detaches the session. A connection taken over meanwhile fails unheard.
void sendFailed(Session& s, std::uint64_t attachment, const websocket::Failure& failure) {
  if (s.attachment != attachment) return;
  log::line("Error writing to websocket:", failure.text);
  s.failedAttachment = attachment;
}

// Keeps output read from the terminal until the client acknowledges it, and sends it at once
// to a connection that has everything before it. `message`, when given, is the output message
// ready to go (type byte and `text`), sent without a copy.
asio::awaitable<void> deliver(Session& s, std::string_view text, std::string_view message = {}) {
  const bool live = s.caughtUp();
  s.kept.append(text);
  s.window.sent(text.size());
  if (s.kept.end() - s.kept.begin() > keptLimit) s.kept.acknowledge(s.kept.end() - keptLimit);
  if (!live) co_return;  // detached, or a resumed connection still catching up
  const auto conn = s.conn;
  const std::uint64_t attachment = s.attachment;
  std::optional<websocket::Failure> failure;
  if (!message.empty()) {
    failure = co_await conn->sendBinary(message);
  } else {
    failure = co_await sendInPieces(*conn, text);
  }
  if (failure) {
    sendFailed(s, attachment, *failure);
  } else if (s.attachment == attachment) {
    s.delivered = s.window.sentTotal();
  }
}

// Sends a connection that resumed the session the kept output it lacks, while the output pump
// keeps what it reads; from then on the pump sends live.
asio::awaitable<void> catchUp(std::shared_ptr<Session> session, std::uint64_t attachment) {
  Session& s = *session;
  std::string text;
  while (!s.over && s.attachment == attachment && s.failedAttachment != attachment &&
         s.delivered < s.window.sentTotal()) {
    if (s.delivered < s.kept.begin()) {  // given up meanwhile: the client cannot have it all
      s.failedAttachment = attachment;
      s.conn->close();
      co_return;
    }
    // One message of whole characters: kept output is whole characters from a count that
    // acknowledged whole messages, so only a message's own edge can cut one (a count that cut
    // one gets the stray bytes as they are).
    text.assign("o");
    const std::size_t n = s.kept.copy(s.delivered, maxOutputPerMessage, text);
    std::size_t whole = base::utf8::completePrefix(std::string_view(text).substr(1));
    if (whole == 0) whole = n;
    text.resize(1 + whole);
    const auto conn = s.conn;
    auto failure = co_await conn->sendBinary(text);
    if (failure) {
      sendFailed(s, attachment, *failure);
      co_return;
    }
    if (s.attachment != attachment) co_return;
    s.delivered += whole;
  }
  s.wake.cancel();  // an ending waits for the client to have all the output
}

std::string endingText(const std::optional<pty::Ending>& ending) {
  using How = pty::Ending::How;
  if (!ending || ending->how == How::Unknown) return "";
  return (ending->how == How::Exited ? "exit " : "signal ") + std::to_string(ending->number);
}

// The terminal has closed: waits until the command has been collected, or the session is over.
// A hang-up cannot change the status of a command that is already on its way out.
asio::awaitable<void> awaitEnding(Session& s) {
  const auto hangUpAt = Clock::now() + endingWait;
  while (!s.ending && !s.over && Clock::now() < hangUpAt) co_await sleepUntil(s, hangUpAt);
  if (s.ending || s.over) co_return;
  std::error_code ignored;
  s.pty->close(ignored);  // the command gets SIGHUP
  while (!s.ending && !s.over) co_await sleepUntil(s, Clock::time_point::max());
}

// The terminal has closed: the client learns how the command ended, once it has all the output
// (a detached session waits for its client), then gets the close frame and a little time to
// answer it before the connection is closed. A connection that takes the session over
// meanwhile is told in turn.
asio::awaitable<void> tellTheEnd(Session& s) {
  co_await awaitEnding(s);
  for (;;) {
    while (!s.over && !s.caughtUp()) co_await sleepUntil(s, Clock::time_point::max());
    if (s.over) co_return;  // the session ended meanwhile: nobody to tell
    const auto conn = s.conn;
    const std::uint64_t attachment = s.attachment;
    s.toldAttachment = attachment;
    const std::string message = "x" + endingText(s.ending);
    auto failure = co_await conn->sendBinary(message);
    if (!failure) failure = co_await conn->sendClose(1000, "");
    if (failure && s.attachment == attachment) {
      log::line("Error writing to websocket:", failure->text);
      conn->close();
      co_return;
    }
    const auto closeDeadline = Clock::now() + closeWait;
    while (!s.over && s.attachment == attachment && Clock::now() < closeDeadline) {
      co_await sleepUntil(s, closeDeadline);
    }
    if (s.attachment != attachment && !s.over) continue;
    conn->close();
    co_return;
  }
}

// The terminal read failed: what is left goes out first. A terminal the session itself closed
// ends nothing more; one the command closed ends the session, once the client knows.
asio::awaitable<void> endOutput(Session& s, OutputMessage& msg, const std::error_code& ec) {
  if (!msg.output().empty()) co_await deliver(s, replacementCharacter);
  log::line("Error reading from pty:", ptyError("read", ec).text);
  if (closedHere(ec)) co_return;
  co_await tellTheEnd(s);
}

void releaseLarge(Session& s, OutputMessage& msg) {
  msg.release();
  s.kept.release();
  if (s.conn) s.conn->releaseBuffers();
}

bool holdsLarge(const Session& s, const OutputMessage& msg) { return msg.large() || s.kept.holdsSpare(); }

// Waits, while large buffers are kept from a burst, until the terminal has output or has been
// quiet for quietRelease, when they are given back. True with the wait's outcome in `ec` when
// the terminal turned readable (or the wait failed). A coroutine of its own, made only during
// a burst: the frame of an idle session's pump holds no timer.
asio::awaitable<bool> waitOrRelease(Session& s, OutputMessage& msg, std::error_code& ec) {
  asio::steady_timer quiet(s.executor(), quietRelease);
  auto first = co_await (s.pty->async_wait(PtyHandle::wait_read, noThrow) || quiet.async_wait(noThrow));
  if (first.index() == 0) {
    ec = std::get<0>(std::get<0>(first));
    co_return true;
  }
  releaseLarge(s, msg);
  co_return false;
}

// Waits until the client's acknowledgements leave room in the window, or the session is over.
// Large buffers are given back when the client takes longer than quietRelease.
asio::awaitable<void> waitForRoom(Session& s, OutputMessage& msg) {
  const auto releaseAt = Clock::now() + quietRelease;
  while (s.window.room() == 0 && !s.over) {
    const bool large = holdsLarge(s, msg);
    co_await sleepUntil(s, large ? releaseAt : Clock::time_point::max());
    if (large && Clock::now() >= releaseAt) releaseLarge(s, msg);
  }
}

// Lets the input side read and act on what the client has sent before more output is read:
// sending does not suspend while the connection's queue has room, so a busy terminal would
// otherwise keep the loop to itself, and the client's window, acknowledgements, Ctrl-C and
// pings would wait behind its output.
asio::awaitable<void> letInputIn(Session& s) {
  if (const auto conn = s.conn) co_await conn->letReaderIn();
}

// Reads the terminal for the session's whole life, whichever connection it has, and while it
// has none: the output it reads waits in the kept output, within the window.
asio::awaitable<void> pumpOutput(std::shared_ptr<Session> session) {
  Session& s = *session;
  OutputMessage msg('o');
  std::string repaired;
  // Before the first read, and before every read that follows one that left the terminal
  // with more (one that emptied it waits below, where the input side has its turn too), the
  // input side takes what the client has sent: a window asked for right after the 101
  // applies from the first byte, and a Ctrl-C never waits behind more than one message.
  bool lookAtInput = true;
  pty::EndWatch endWatch;
  // The input side reads first, from its start to its first wait for the network: what the
  // client sent right after the 101 is acted on before anything else.
  co_await asio::post(s.executor(), asio::use_awaitable);
  for (;;) {
    if (lookAtInput) co_await letInputIn(s);
    if (s.window.room() == 0) co_await waitForRoom(s, msg);
    std::size_t got = 0;
    // A session that ended while the pump waited has closed the terminal already.
    std::error_code ec = asio::error::operation_aborted;
    if (!s.over) ec = readAvailable(*s.pty, msg, s.window.room(), got);
    if (ec == asio::error::would_block && got == 0) {
      std::error_code waited;
      bool ready = false;
      if (holdsLarge(s, msg)) ready = co_await waitOrRelease(s, msg, waited);
      if (!ready) std::tie(waited) = co_await s.pty->async_wait(PtyHandle::wait_read, noThrow);
      lookAtInput = s.window.sentTotal() == 0;
      if (!waited) continue;
      ec = waited;
    }
    if (got > 0) {
      endWatch.sawOutput();
      const OutputText text = completeCharacters(msg.output(), repaired);
      if (!text.send.empty()) {
        const bool whole = text.send.data() == msg.output().data();
        co_await deliver(s, text.send, whole ? msg.message(text.send.size()) : std::string_view());
      }
      msg.keepLast(text.carried);
      lookAtInput = ec != asio::error::would_block;
    }
    // The command's last output can come after the terminal has said it closed.
    if (pty::farSideClosed(ec) && !s.over && co_await endWatch.lookAgain()) continue;
    if (ec && ec != asio::error::would_block) {
      co_await endOutput(s, msg, ec);
      co_return;
    }
  }
}

// ---- input ----

// Input goes to the terminal as under the plain protocol. While the terminal holds it back,
// the window is not applied: the command may be waiting to write before it reads again.
[[nodiscard]] asio::awaitable<std::optional<base::Failure>> writeInput(websocket::Conn& conn, Session& s,
                                                                      std::string_view input) {
  auto failed = writeInputNow(*s.pty, input);
  if (!failed && !input.empty()) {
    s.window.holdingInput(true);
    s.wake.cancel();
    failed = co_await writeInputLater(conn, *s.pty, input);
    s.window.holdingInput(false);
  }
  if (!failed) net::expectQuickReply();  // the echo, and often the next keystroke, follow at once
  co_return failed;
}

// The connection a session had when another took it over: the output still queued for it is
// dropped, and it gets the close frame that says so next and closeWait to answer it.
asio::awaitable<void> dismiss(std::shared_ptr<websocket::Conn> conn) {
  co_await conn->closeWithin(takenOverCode, takenOver, closeWait);
}

// Ends the session whose connection has dropped once its grace period has run out, unless a
// connection takes it up meanwhile. The 65th detached session ends the one detached longest.
asio::awaitable<void> waitDetached(std::shared_ptr<Session> session, std::uint64_t attachment) {
  Session& s = *session;
  if (auto evicted = registry().detach(s.identity)) {
    asio::post(evicted->executor(), [evicted] {
      if (evicted->detachedWait) evicted->detachedWait->cancel();
    });
  }
  s.detachedWait = std::make_unique<asio::steady_timer>(s.executor(), s.grace);
  auto [ec] = co_await s.detachedWait->async_wait(noThrow);
  (void)ec;  // run out, evicted, or taken up
  if (s.attachment != attachment) co_return;
  s.detachedWait.reset();
  endSession(s);
}

// The connection is at an end: the session ends with it, or waits detached for the next one.
// Dropped: it ended without a close frame.
void leave(const std::shared_ptr<Session>& session, websocket::Conn& conn, std::uint64_t attachment, bool dropped) {
  Session& s = *session;
  conn.close();
  if (s.attachment != attachment) return;  // taken over: the new connection carries the session
  s.conn = nullptr;
  if (!dropped || s.grace.count() == 0 || s.toldAttachment == attachment || s.over) {
    endSession(s);
    return;
  }
  asio::co_spawn(s.executor(), waitDetached(session, attachment), asio::detached);
}

// Sends a new connection the session's identity, then the output it lacks. A coroutine of its
// own, so that the frame that lives as long as the connection holds none of this.
asio::awaitable<void> greet(const std::shared_ptr<Session>& session, websocket::Conn& conn, std::uint64_t attachment) {
  Session& s = *session;
  // A new connection's queue is empty: the identity is queued at once, before any output.
  const std::string hello = "s" + identityText(s.identity);
  const auto failure = co_await conn.sendBinary(hello);
  if (failure) sendFailed(s, attachment, *failure);
  if (s.attachment != attachment) co_return;
  s.greeted = attachment;
  if (s.delivered < s.window.sentTotal()) {
    asio::co_spawn(s.executor(), catchUp(session, attachment), asio::detached);
  } else {
    s.wake.cancel();  // an ending waits for the client to have all the output
  }
}

// The input side of one connection of the session: sends the identity, lets the output catch
// up, and reads the client's messages until the connection ends. A connection that another
// has taken over is read on until it ends, and what it sends is ignored. Whatever escapes it
// ends the session.
asio::awaitable<void> serve(std::shared_ptr<Session> session, std::shared_ptr<websocket::Conn> conn,
                            std::uint64_t attachment) {
  using Type = ClientMessage::Type;
  Session& s = *session;
  bool dropped = false;
  try {
    co_await greet(session, *conn, attachment);

    websocket::Kind kind;
    std::string msg;
    for (;;) {
      auto failure = co_await conn->readMessage(kind, msg);
      if (s.attachment != attachment) {
        if (failure) break;
        continue;
      }
      if (failure) {
        logReadFailure(*failure);
        // 1001 (going away) is what a browser sends for a page that is reloaded, navigated
        // away from or put into its back/forward cache: the page means to come back, so the
        // session waits for it as for a connection that dropped.
        dropped = failure->lost || failure->closeCode == goingAwayCode;
        break;
      }
      const ClientMessage m = parseClientMessage(msg);
      std::optional<std::string_view> fault;
      if (m.type == Type::Input) {
        const auto failed = co_await writeInput(*conn, s, m.payload);
        if (failed) {
          if (s.attachment == attachment) log::line("Error writing to pty:", failed->text);
          break;
        }
      } else if (m.type == Type::Resize) {
        handleResize(m.payload, s.pty->native_handle());
      } else if (m.type == Type::Ack) {
        fault = s.window.acknowledge(m.value);
        s.kept.acknowledge(s.window.acked());
        s.wake.cancel();
      } else if (m.type == Type::Window) {
        s.window.resize(m.value);
        s.wake.cancel();
      } else if (m.type == Type::Grace) {
        s.grace = std::chrono::seconds(m.value);
      } else if (m.type == Type::Resume) {
        fault = "wsconsole.v2: unexpected resume";
      } else if (m.type == Type::Fault) {
        fault = m.fault;
      }
      if (fault) {
        co_await refuse(conn, *fault);
        break;
      }
      if (msg.capacity() > keptInputCapacity) std::string().swap(msg);
    }
  } catch (...) {
    endSession(s);
    conn->close();
    throw;
  }
  leave(session, *conn, attachment, dropped);
}

// ---- resuming ----

std::optional<std::string_view> checkResume(Session& s, const ResumeRequest& r) {
  if (s.over || !registry().find(s.identity)) return "wsconsole.v2: no such session";
  if (r.count > s.window.sentTotal()) return "wsconsole.v2: count beyond the output sent";
  if (r.count < s.kept.begin()) return "wsconsole.v2: output before the count is no longer kept";
  if (!registry().claim(s.identity)) return "wsconsole.v2: no such session";
  return std::nullopt;
}

// On the session's loop: the connection takes the session up, detached or attached to another
// (which is dismissed). Everything from the checks to the switch runs without a wait, so of
// two connections racing for the session one takes it, then the other from it.
void takeUp(const std::shared_ptr<Session>& session, const std::shared_ptr<websocket::Conn>& conn,
            const ResumeRequest& r) {
  Session& s = *session;
  const auto ex = s.executor();
  if (const auto refusal = checkResume(s, r)) {
    asio::co_spawn(ex, refuse(conn, *refusal), asio::detached);
    return;
  }
  (void)s.window.acknowledge(r.count);  // within the output sent: checked
  s.kept.acknowledge(s.window.acked());
  const auto previous = std::exchange(s.conn, conn);
  const std::uint64_t attachment = ++s.attachment;
  s.delivered = r.count;
  if (s.detachedWait) s.detachedWait->cancel();
  s.wake.cancel();
  if (previous) asio::co_spawn(ex, dismiss(previous), asio::detached);
  asio::co_spawn(ex, serve(session, conn, attachment), [conn](std::exception_ptr) { conn->close(); });
}

}  // namespace

std::function<void(const pty::Ending&)> hearEnding(const std::shared_ptr<Session>& session) {
  return [weak = std::weak_ptr<Session>(session)](const pty::Ending& ending) {
    if (auto s = weak.lock()) {
      s->ending = ending;
      s->wake.cancel();
    }
  };
}

asio::awaitable<void> run(std::shared_ptr<Session> session, std::shared_ptr<websocket::Conn> conn) {
  Session& s = *session;
  registry().add(session);
  s.conn = conn;
  s.attachment = 1;
  // An output pump that fails with an exception ends the session.
  asio::co_spawn(s.executor(), pumpOutput(session), [session](std::exception_ptr failed) {
    if (!failed) return;
    endSession(*session);
    if (session->conn) session->conn->close();
  });
  return serve(std::move(session), std::move(conn), 1);
}

bool wantsResume(std::string_view query) { return http::queryHas(query, "resume"); }

std::optional<std::string> windowInQuery(std::string_view query, std::uint64_t& window) {
  const auto value = http::queryParam(query, "window");
  if (!value) return std::nullopt;
  std::string asked = "w";
  asked.append(*value);
  ClientMessage m = parseClientMessage(asked);
  if (m.type == ClientMessage::Type::Fault) return std::move(m.fault);
  window = m.value;
  return std::nullopt;
}

asio::awaitable<void> refuse(std::shared_ptr<websocket::Conn> conn, std::string_view reason) {
  log::line("Error reading from websocket:", reason);
  co_await conn->closeWithin(1008, reason, closeWait);
  conn->close();
}

asio::awaitable<void> resume(std::shared_ptr<websocket::Conn> conn) {
  websocket::Kind kind;
  std::string msg;
  asio::steady_timer limit(co_await asio::this_coro::executor, resumeWait);
  auto first = co_await (conn->readMessage(kind, msg) || limit.async_wait(noThrow));
  if (first.index() == 1) {
    co_await refuse(conn, "wsconsole.v2: no resume in time");
    co_return;
  }
  if (const auto& failure = std::get<0>(first)) {
    logReadFailure(*failure);
    conn->close();
    co_return;
  }
  const auto request = parseResume(msg);
  if (!request) {
    co_await refuse(conn, "wsconsole.v2: malformed resume");
    co_return;
  }
  auto session = registry().find(request->identity);
  if (!session) {
    co_await refuse(conn, "wsconsole.v2: no such session");
    co_return;
  }
  // The connection leaves this loop for the session's, between messages and with nothing on
  // its way out (a pong, say), and goes on there as the same connection.
  co_await conn->drain();
  websocket::Handover handover;
  if (const auto failed = conn->handOver(handover)) {
    log::line("Error reading from websocket:", failed->text);
    conn->close();
    co_return;
  }
  const asio::any_io_executor ex = session->executor();
  asio::post(ex, [session = std::move(session), handover = std::move(handover), r = *request]() mutable {
    takeUp(session, websocket::makeConn(session->executor(), std::move(handover)), r);
  });
}

}  // namespace wsc::server::ws::v2
