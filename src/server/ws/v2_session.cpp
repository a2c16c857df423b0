#include "server/ws/v2_session.hpp"

#include <asio/co_spawn.hpp>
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
#include "log/log.hpp"
#include "net/awaiting.hpp"
#include "net/event_loop.hpp"
#include "server/ws/output_text.hpp"
#include "server/ws/resize.hpp"
#include "server/ws/v2_message.hpp"
#include "server/ws/v2_output.hpp"

namespace wsc::server::ws::v2 {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::noThrow;
using Clock = asio::steady_timer::clock_type;

// The command's end is usually known when its terminal closes; this long it may lag behind
// (on a busy machine, collection can come hundreds of milliseconds after the terminal closed).
constexpr auto endingWait = std::chrono::seconds(2);
// How long the client has to answer the server's close frame before the connection is closed.
constexpr auto closeWait = std::chrono::seconds(2);

// The 64 KiB message buffer, and the connection's buffers of large messages, are kept from
// one message to the next while output keeps coming (taking fresh heap and fresh pages for
// every message cost a fifth of the server's time in a stream) and given back once output
// has paused this long, so a session whose command has gone quiet holds none of them.
constexpr auto quietRelease = std::chrono::seconds(1);

constexpr std::string_view replacementOutput = "o\xEF\xBF\xBD";  // a character the terminal never finished

// Sleeps on the wake timer until `deadline` or until something changes; the caller looks again.
asio::awaitable<void> sleepUntil(Flow& flow, Clock::time_point deadline) {
  flow.wake.expires_at(deadline);
  auto [ec] = co_await flow.wake.async_wait(noThrow);
  (void)ec;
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
asio::awaitable<std::optional<websocket::Failure>> sendRepaired(websocket::Conn& conn, std::string_view text) {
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

// Sends the whole characters the message holds and keeps the start of a cut one for the next.
// False when the send failed (logged).
asio::awaitable<bool> sendOutput(websocket::Conn& conn, OutputMessage& msg, OutputWindow& window,
                                 std::string& repaired) {
  const OutputText text = completeCharacters(msg.output(), repaired);
  std::optional<websocket::Failure> failure;
  if (text.send.empty()) {
  } else if (text.send.data() == msg.output().data()) {
    const std::string_view message = msg.message(text.send.size());
    failure = co_await conn.sendBinary(message);
  } else {
    failure = co_await sendRepaired(conn, text.send);
  }
  if (failure) {
    log::line("Error writing to websocket:", failure->text);
    co_return false;
  }
  window.sent(text.send.size());
  msg.keepLast(text.carried);
  co_return true;
}

std::string endingText(const std::optional<pty::Ending>& ending) {
  using How = pty::Ending::How;
  if (!ending || ending->how == How::Unknown) return "";
  return (ending->how == How::Exited ? "exit " : "signal ") + std::to_string(ending->number);
}

// The terminal has closed: the client learns how the command ended, then gets the close frame
// and a little time to answer it before the connection is closed.
asio::awaitable<void> tellTheEnd(websocket::Conn& conn, Flow& flow) {
  const auto endingDeadline = Clock::now() + endingWait;
  while (!flow.ending && !flow.over && Clock::now() < endingDeadline) co_await sleepUntil(flow, endingDeadline);
  if (flow.over) {  // the client left meanwhile: nobody to tell
    conn.close();
    co_return;
  }
  const std::string message = "x" + endingText(flow.ending);
  auto failure = co_await conn.sendBinary(message);
  if (!failure) failure = co_await conn.sendClose(1000, "");
  if (failure) {
    log::line("Error writing to websocket:", failure->text);
    conn.close();
    co_return;
  }
  const auto closeDeadline = Clock::now() + closeWait;
  while (!flow.over && Clock::now() < closeDeadline) co_await sleepUntil(flow, closeDeadline);
  conn.close();
}

// The terminal read failed: what is left goes out first. A terminal the session itself closed
// ends nothing more; one the command closed ends the session.
asio::awaitable<void> endOutput(websocket::Conn& conn, Flow& flow, OutputMessage& msg, const std::error_code& ec) {
  if (!msg.output().empty()) {
    auto failure = co_await conn.sendBinary(replacementOutput);
    if (!failure) flow.window.sent(replacementOutput.size() - 1);
  }
  log::line("Error reading from pty:", ptyError("read", ec).text);
  if (closedHere(ec)) {
    conn.close();
    co_return;
  }
  co_await tellTheEnd(conn, flow);
}

void releaseLarge(websocket::Conn& conn, OutputMessage& msg) {
  msg.release();
  conn.releaseBuffers();
}

// Waits, while large buffers are kept from a burst, until the terminal has output or has been
// quiet for quietRelease, when they are given back. True with the wait's outcome in `ec` when
// the terminal turned readable (or the wait failed). A coroutine of its own, made only during
// a burst: the frame of an idle session's pump holds no timer.
asio::awaitable<bool> waitOrRelease(websocket::Conn& conn, PtyHandle& pty, OutputMessage& msg, std::error_code& ec) {
  asio::steady_timer quiet(pty.get_executor(), quietRelease);
  auto first = co_await (pty.async_wait(PtyHandle::wait_read, noThrow) || quiet.async_wait(noThrow));
  if (first.index() == 0) {
    ec = std::get<0>(std::get<0>(first));
    co_return true;
  }
  releaseLarge(conn, msg);
  co_return false;
}

// Waits until the client's acknowledgements leave room in the window, or the session is over.
// Large buffers are given back when the client takes longer than quietRelease.
asio::awaitable<void> waitForRoom(websocket::Conn& conn, Flow& flow, OutputMessage& msg) {
  const auto releaseAt = Clock::now() + quietRelease;
  while (flow.window.room() == 0 && !flow.over) {
    co_await sleepUntil(flow, msg.large() ? releaseAt : Clock::time_point::max());
    if (msg.large() && Clock::now() >= releaseAt) releaseLarge(conn, msg);
  }
}

// Lets the input pump read what the client has sent before more output is read: sending does
// not suspend while the connection's queue has room, so a busy terminal would otherwise keep
// the loop to itself, and the client's window, acknowledgements and Ctrl-C would wait behind
// its output.
asio::awaitable<void> letInputIn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> pumpOutput(std::shared_ptr<websocket::Conn> conn, std::shared_ptr<PtyHandle> pty,
                                 std::shared_ptr<Flow> flow) {
  OutputMessage msg('o');
  std::string repaired;
  co_await letInputIn();  // a window the client asked for right away applies from the first byte
  for (;;) {
    if (flow->window.room() == 0) co_await waitForRoom(*conn, *flow, msg);
    std::size_t got = 0;
    // A session that ended while the pump waited has closed the terminal already.
    std::error_code ec = asio::error::operation_aborted;
    if (!flow->over) ec = readAvailable(*pty, msg, flow->window.room(), got);
    if (ec == asio::error::would_block && got == 0) {
      std::error_code waited;
      bool ready = false;
      if (msg.large()) ready = co_await waitOrRelease(*conn, *pty, msg, waited);
      if (!ready) std::tie(waited) = co_await pty->async_wait(PtyHandle::wait_read, noThrow);
      if (!waited) continue;
      ec = waited;
    }
    if (got > 0) {
      const bool sent = co_await sendOutput(*conn, msg, flow->window, repaired);
      if (!sent) co_return;
      co_await letInputIn();
    }
    if (ec && ec != asio::error::would_block) {
      co_await endOutput(*conn, *flow, msg, ec);
      co_return;
    }
  }
}

// ---- input ----

// Input goes to the terminal as under the plain protocol. While the terminal holds it back,
// the window is not applied: the command may be waiting to write before it reads again.
[[nodiscard]] asio::awaitable<std::optional<base::Failure>> writeInput(websocket::Conn& conn, PtyHandle& pty,
                                                                      Flow& flow, std::string_view input) {
  auto failed = writeInputNow(pty, input);
  if (!failed && !input.empty()) {
    flow.window.holdingInput(true);
    flow.wake.cancel();
    failed = co_await writeInputLater(conn, pty, input);
    flow.window.holdingInput(false);
  }
  if (!failed) net::expectQuickReply();  // the echo, and often the next keystroke, follow at once
  co_return failed;
}

// A client that breaks the protocol is told why and let go.
// A client that reads nothing more cannot hold the session: once the close frame has had
// closeWait to leave (a full send queue included), the connection is closed.
asio::awaitable<void> refuse(const std::shared_ptr<websocket::Conn>& conn, std::string_view reason) {
  log::line("Error reading from websocket:", reason);
  auto limit = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, closeWait);
  limit->async_wait([conn, limit](std::error_code ec) {
    if (!ec) conn->close();
  });
  const auto failure = co_await conn->sendClose(1008, reason);
  if (!failure) co_await conn->drain();
  limit->cancel();
}

asio::awaitable<void> pumpInput(std::shared_ptr<websocket::Conn> conn, std::shared_ptr<PtyHandle> pty,
                                std::shared_ptr<Flow> flow) {
  using Type = ClientMessage::Type;
  websocket::Kind kind;
  std::string msg;
  for (;;) {
    if (auto failure = co_await conn->readMessage(kind, msg)) {
      logReadFailure(*failure);
      co_return;
    }
    const ClientMessage m = parseClientMessage(msg);
    std::optional<std::string_view> fault;
    if (m.type == Type::Input) {
      const auto failed = co_await writeInput(*conn, *pty, *flow, m.payload);
      if (failed) {
        log::line("Error writing to pty:", failed->text);
        co_return;
      }
    } else if (m.type == Type::Resize) {
      handleResize(m.payload, pty->native_handle());
    } else if (m.type == Type::Ack) {
      fault = flow->window.acknowledge(m.value);
      flow->wake.cancel();
    } else if (m.type == Type::Window) {
      flow->window.resize(m.value);
      flow->wake.cancel();
    } else if (m.type == Type::Fault) {
      fault = m.fault;
    }
    if (fault) {
      co_await refuse(conn, *fault);
      co_return;
    }
    if (msg.capacity() > keptInputCapacity) std::string().swap(msg);
  }
}

}  // namespace

std::function<void(const pty::Ending&)> hearEnding(const std::shared_ptr<Flow>& flow) {
  return [weak = std::weak_ptr<Flow>(flow)](const pty::Ending& ending) {
    if (auto flow = weak.lock()) {
      flow->ending = ending;
      flow->wake.cancel();
    }
  };
}

asio::awaitable<void> relay(std::shared_ptr<websocket::Conn> conn, std::shared_ptr<PtyHandle> pty,
                            std::shared_ptr<Flow> flow) {
  const base::ScopeExit over([&flow] {
    flow->over = true;
    flow->wake.cancel();
  });
  // An output pump that fails with an exception closes the connection, which ends the input
  // pump and with it the session.
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pumpOutput(conn, pty, flow), [conn](std::exception_ptr failed) {
    if (failed) conn->close();
  });
  co_await pumpInput(conn, pty, flow);
}

}  // namespace wsc::server::ws::v2
