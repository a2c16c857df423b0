#pragma once
// A wsconsole.v2 session: typed messages both ways, output held to the client's window, the
// command's end told before the close, and a session that outlives a dropped connection for
// its grace period, so that a new connection can take it up where the client left off.
//
// A session lives on the event loop that started it, with its terminal, its output pump and
// whichever connection it has at the moment. A connection that resumes it may arrive on
// another loop: it reads the request there, then leaves that loop (websocket::Conn::handOver)
// and goes on on the session's, so all of a session's work stays on one thread.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pty/pty.hpp"
#include "server/ws/terminal_input.hpp"
#include "server/ws/v2_kept.hpp"
#include "server/ws/v2_message.hpp"
#include "server/ws/v2_window.hpp"
#include "websocket/websocket.hpp"

namespace wsc::server::ws::v2 {

// What the pumps of a session share, across its connections. Everything runs on the session's
// one loop, so it needs no lock: the output pump waits on `wake`, and whoever changes what it
// waits for cancels the wait.
struct Session {
  explicit Session(std::shared_ptr<PtyHandle> terminal) : pty(std::move(terminal)), wake(pty->get_executor()) {}

  asio::any_io_executor executor() const { return pty->get_executor(); }

  std::shared_ptr<PtyHandle> pty;
  Identity identity{};
  OutputWindow window;
  KeptOutput kept;  // the output from the highest acknowledgement to the output sent
  asio::steady_timer wake;
  std::unique_ptr<asio::steady_timer> detachedWait;  // made only while no connection has it
  std::optional<pty::Ending> ending;  // how the command ended, once it is collected
  std::chrono::seconds grace = defaultGrace;

  std::shared_ptr<websocket::Conn> conn;  // the client's connection; none while detached
  std::uint64_t attachment = 0;           // which of the session's connections it is
  std::uint64_t greeted = 0;              // the last connection that was sent the identity
  std::uint64_t delivered = 0;            // the output handed to that connection
  std::uint64_t failedAttachment = 0;     // a connection whose send failed gets no more
  std::uint64_t toldAttachment = 0;       // the connection that was told how the command ended
  bool over = false;                      // the session has ended

  // Whether the connection has had the identity and every output byte there is, and can take
  // more.
  bool caughtUp() const {
    return conn && greeted == attachment && failedAttachment != attachment && delivered == window.sentTotal();
  }
};

// What to tell the collection of the command: how it ended reaches the session while it
// lasts, and nothing once it has gone.
std::function<void(const pty::Ending&)> hearEnding(const std::shared_ptr<Session>& session);

// Lists the session and runs it on `conn`, on this loop, the session's: the output pump on a
// task of its own and the input side in the awaitable returned, which sends the identity and
// reads the client until the connection ends. A session whose connection dropped then waits
// for its grace period on a task of its own, unless a connection takes it up. The session
// hangs up its terminal when it ends.
asio::awaitable<void> run(std::shared_ptr<Session> session, std::shared_ptr<websocket::Conn> conn);

// Whether the query of a wsconsole.v2 request asks to resume a session (a `resume` among its
// `&`-separated parameters, with a value or without).
bool wantsResume(std::string_view query);

// The window a new session's request asks for (`window=N` among its parameters, read as the
// payload of a `w` message), put in `window`; the close reason when it is not one. A request
// without the parameter leaves `window` as it is.
[[nodiscard]] std::optional<std::string> windowInQuery(std::string_view query, std::uint64_t& window);

// A client that breaks the protocol, or whose resume cannot be, is told why (close 1008 with
// `reason`, logged) and let go once the close frame has left, or after 2 s at the latest: a
// client that reads nothing more cannot hold it open. A task of its own may run it: the
// reason is then one of the fixed texts.
asio::awaitable<void> refuse(std::shared_ptr<websocket::Conn> conn, std::string_view reason);

// Serves a connection opened to resume a session: reads its request, refuses it or moves it
// to the session's loop, where it takes the session up. Starts nothing.
asio::awaitable<void> resume(std::shared_ptr<websocket::Conn> conn);

}  // namespace wsc::server::ws::v2
