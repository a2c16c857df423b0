#include "server/ws/v2/output_pump.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "net/awaiting.hpp"
#include "server/ws/output_text.hpp"
#include "server/ws/v2/output.hpp"
#include "server/ws/v2/session.hpp"

namespace wsc::server::ws::v2 {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::noThrow;
using Clock = asio::steady_timer::clock_type;

// The command's end is usually known a moment after its terminal closes. One that closed its
// terminal and runs on is given this long to end by itself; then the terminal is hung up, as
// when a client leaves, and its end (often SIGHUP's) is waited for as long as it takes.
constexpr auto endingWait = std::chrono::seconds(2);

// The 64 KiB message buffer, and the connection's buffers of large messages, are kept from
// one message to the next while output keeps coming (taking fresh heap and fresh pages for
// every message is costly in a stream: bench/README.md, "v2 buffers kept") and given back once
// output has paused this long, so a session whose command has gone quiet holds none of them.
constexpr auto quietRelease = std::chrono::seconds(1);

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // for one the terminal never finished

// The most output a session keeps. Within the window it never comes near (what stands
// unacknowledged is at most three windows, when every byte read had to be replaced by U+FFFD),
// but while the terminal holds the client's input back the window is not applied, and a
// client whose acknowledgements wait behind that input cannot free anything: beyond this the
// oldest output is given up, and a resume from before it is refused.
constexpr std::uint64_t keptLimit = 3 * maxWindow + 3;

// Sleeps on the wake timer until `deadline` or until something changes; the caller looks again.
asio::awaitable<void> sleepUntil(Session& s, Clock::time_point deadline) {
  s.wake.expires_at(deadline);
  auto [ec] = co_await s.wake.async_wait(noThrow);
  (void)ec;
}

// Reads what the terminal has while the message and the window have room, so the output of a
// busy command leaves in large messages and an echo at once. `got` counts the bytes read; the
// failure that stopped the reads is would_block when the terminal had no more (a short first
// read stops them without one). `emptied` says whether the last read found the terminal empty
// (would_block, or a read short of what it asked for), rather than the room running out.
std::error_code readAvailable(PtyHandle& pty, OutputMessage& msg, std::uint64_t room, std::size_t& got,
                              bool& emptied) {
  got = 0;
  emptied = false;
  std::error_code ec;
  while (got < room && !msg.full()) {
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(room - got, maxOutputPerMessage));
    const std::span<char> space = msg.space(limit);
    const std::size_t n = pty.read_some(asio::buffer(space.data(), space.size()), ec);
    if (ec) break;
    msg.added(n);
    got += n;
    emptied = n < space.size();
    // A read that leaves the small array unfilled has emptied the terminal: an echo leaves
    // now, without a read that would only find nothing.
    if (!msg.large() && emptied) break;
  }
  if (ec == asio::error::would_block) emptied = true;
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

// A send to the attached connection failed: it gets nothing more, and its input side, which
// fails too, ends it. A connection the session has moved on from fails unheard.
void sendFailed(Session& s, const std::shared_ptr<Attachment>& a, const websocket::Failure& failure) {
  if (a->superseded()) return;
  log::line("Error writing to websocket:", failure.text);
  s.step(Event::SendFailed, a);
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
  const auto a = s.attached;
  std::optional<websocket::Failure> failure;
  if (!message.empty()) {
    failure = co_await a->conn().sendBinary(message);
  } else {
    failure = co_await sendInPieces(a->conn(), text);
  }
  if (failure) {
    sendFailed(s, a, *failure);
  } else if (!a->superseded()) {
    a->delivered(s.window.sentTotal());
  }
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
  while (!s.ending && !s.over() && Clock::now() < hangUpAt) co_await sleepUntil(s, hangUpAt);
  if (s.ending || s.over()) co_return;
  std::error_code ignored;
  s.pty->close(ignored);  // the command gets SIGHUP
  while (!s.ending && !s.over()) co_await sleepUntil(s, Clock::time_point::max());
}

// The terminal has closed: the client learns how the command ended, once it has all the output
// (a detached session waits for its client), then gets the close frame and closeWait to answer
// it before the connection is closed. A connection that takes the session over meanwhile is
// told in turn. The close frame follows `x` in the queue, not before what is queued (as
// Conn::closeWithin would put it): the client gets every byte of output first.
asio::awaitable<void> tellTheEnd(Session& s) {
  co_await awaitEnding(s);
  for (;;) {
    while (!s.over() && !s.caughtUp()) co_await sleepUntil(s, Clock::time_point::max());
    if (s.over()) co_return;  // the session ended meanwhile: nobody to tell
    const auto a = s.attached;
    s.step(Event::EndTold, a);
    const std::string message = "x" + endingText(s.ending);
    auto failure = co_await a->conn().sendBinary(message);
    if (!failure) failure = co_await a->conn().sendClose(1000, "");
    if (failure && !a->superseded()) {
      log::line("Error writing to websocket:", failure->text);
      a->close();
      co_return;
    }
    const auto closeDeadline = Clock::now() + closeWait;
    while (!s.over() && !a->superseded() && Clock::now() < closeDeadline) co_await sleepUntil(s, closeDeadline);
    if (a->superseded() && !s.over()) continue;
    a->close();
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
  if (s.attached) s.attached->conn().releaseBuffers();
}

bool holdsLarge(const Session& s, const OutputMessage& msg) { return msg.large() || s.kept.holdsSpare(); }

// Waits, while large buffers are kept from a burst, until the terminal has output or has been
// quiet for quietRelease, when they are given back. True with the wait's outcome in `ec` when
// the terminal turned readable (or the wait failed). A coroutine of its own, made only during
// a burst: the frame of an idle session's pump holds no timer.
asio::awaitable<bool> waitOrRelease(Session& s, OutputMessage& msg, std::error_code& ec) {
  asio::steady_timer quiet(s.executor(), quietRelease);
  s.pumpAwaitsTerminal = true;
  auto first = co_await (s.pty->async_wait(PtyHandle::wait_read, noThrow) || quiet.async_wait(noThrow));
  s.pumpAwaitsTerminal = false;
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
  while (s.window.room() == 0 && !s.over()) {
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
  if (const auto a = s.attached) co_await a->conn().letReaderIn();
}

// When the pump's wait ends for the hints: the oldest uncovered write's due time, once the
// attached connection has all the output (a connection still catching up is woken when it
// has: the CaughtUp transition wakes the pump).
Clock::time_point hintDeadline(const Session& s) {
  if (!s.caughtUp()) return Clock::time_point::max();
  return s.echoes.nextDeadline().value_or(Clock::time_point::max());
}

// After a read pass at `readAt`, for a connection that asked for hints and has all the
// output: the mode when output came or a write fell due (`t`, when it changed), then the echo
// acknowledgement when the terminal was read empty and it grew (`e`), in that order.
asio::awaitable<void> tellHints(Session& s, Clock::time_point readAt, bool output, bool emptied) {
  if (!s.caughtUp()) co_return;
  const auto a = s.attached;
  const auto deadline = s.echoes.nextDeadline();
  const bool due = deadline && *deadline <= readAt;
  const std::optional<std::uint64_t> covered = emptied ? s.echoes.drained(readAt) : std::nullopt;
  if (covered) s.hintClock.cancel();  // the next write falls due later: the clock sets itself for it
  if (a->hints().mode && (output || due)) co_await tellMode(s, a);
  if (!covered || !a->hints().echo || a->superseded() || !s.caughtUp()) co_return;
  const std::string message = "e" + std::to_string(*covered);
  if (const auto failure = co_await a->conn().sendBinary(message)) sendFailed(s, a, *failure);
}

// Waits for the terminal to turn readable, as the hint clock can tell (pumpAwaitsTerminal).
asio::awaitable<std::error_code> awaitTerminal(Session& s) {
  s.pumpAwaitsTerminal = true;
  auto [ec] = co_await s.pty->async_wait(PtyHandle::wait_read, noThrow);
  s.pumpAwaitsTerminal = false;
  co_return ec;
}

}  // namespace

asio::awaitable<void> keepHintTime(std::shared_ptr<Session> session) {
  Session& s = *session;
  auto fired = Clock::time_point::min();
  while (!s.over() && s.pty->is_open()) {
    auto due = hinting(s) ? hintDeadline(s) : Clock::time_point::max();
    // A due time that has fired waits for the pump's read to cover it, which sets the next.
    if (due <= fired) due = Clock::time_point::max();
    s.hintClock.expires_at(due);
    auto [ec] = co_await s.hintClock.async_wait(noThrow);
    if (ec || s.over()) continue;
    // While the terminal holds input back, its write is under way and cancelling the
    // terminal's operations would end it too: look again a little later.
    if (s.window.holdingInput()) {
      s.hintClock.expires_after(EchoAcks::spacing);
      std::tie(ec) = co_await s.hintClock.async_wait(noThrow);
      continue;
    }
    fired = due;
    // A pump busy elsewhere reads the terminal next anyway; one waiting for room sends the
    // acknowledgement with the output it waits to send.
    if (s.pumpAwaitsTerminal) {
      std::error_code ignored;
      s.pty->cancel(ignored);
    }
  }
}

asio::awaitable<void> catchUp(std::shared_ptr<Session> session, std::shared_ptr<Attachment> a) {
  Session& s = *session;
  std::string text;
  while (!s.over() && !a->superseded() && a->phase() == Phase::CatchingUp && a->delivered() < s.window.sentTotal()) {
    if (a->delivered() < s.kept.begin()) {  // given up meanwhile: the client cannot have it all
      s.step(Event::OutputLost, a);
      co_return;
    }
    // One message of whole characters: kept output is whole characters from a count that
    // acknowledged whole messages, so only a message's own edge can cut one (a count that cut
    // one gets the stray bytes as they are).
    text.assign("o");
    const std::size_t n = s.kept.copy(a->delivered(), maxOutputPerMessage, text);
    std::size_t whole = base::utf8::completePrefix(std::string_view(text).substr(1));
    if (whole == 0) whole = n;
    text.resize(1 + whole);
    auto failure = co_await a->conn().sendBinary(text);
    if (failure) {
      sendFailed(s, a, *failure);
      co_return;
    }
    if (a->superseded()) co_return;
    a->delivered(a->delivered() + whole);
  }
  s.step(Event::CaughtUp, a);
}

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
    // Only a connection that asked for hints has the clock read for it.
    const bool hints = hinting(s);
    const auto readAt = hints ? Clock::now() : Clock::time_point();
    std::size_t got = 0;
    bool emptied = false;
    // A session that ended while the pump waited has closed the terminal already.
    std::error_code ec = asio::error::operation_aborted;
    if (!s.over()) ec = readAvailable(*s.pty, msg, s.window.room(), got, emptied);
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
    if (hints && !s.over()) co_await tellHints(s, readAt, got > 0, emptied);
    if (ec == asio::error::would_block && got == 0) {
      std::error_code waited;
      bool ready = false;
      if (holdsLarge(s, msg)) ready = co_await waitOrRelease(s, msg, waited);
      if (!ready) waited = co_await awaitTerminal(s);
      lookAtInput = s.window.sentTotal() == 0;
      // A wait cancelled while the session goes on was ended by the hint clock: a write fell due.
      if (!waited || (waited == asio::error::operation_aborted && !s.over())) continue;
      ec = waited;
    }
    // The command's last output can come after the terminal has said it closed.
    if (pty::farSideClosed(ec) && !s.over() && co_await endWatch.lookAgain()) continue;
    if (ec && ec != asio::error::would_block) {
      co_await endOutput(s, msg, ec);
      co_return;
    }
  }
}

}  // namespace wsc::server::ws::v2
