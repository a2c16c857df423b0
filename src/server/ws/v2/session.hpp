#pragma once
// A wsconsole.v2 session: typed messages both ways, output held to the client's window, the
// command's end told before the close, and a session that outlives a dropped connection for
// its grace period, so that a new connection can attach to it where the client left off.
//
// A session lives on the event loop that started it, with its terminal, its output pump
// (output_pump.hpp) and the connection it is attached to at the moment, if any (attachment.hpp,
// read by input.hpp). A connection that resumes it may arrive on another loop (resume.hpp).
// Its state moves only by the transitions of states.hpp, carried out by Session::step.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "server/ws/terminal_input.hpp"
#include "pty/pty.hpp"
#include "server/ws/v2/attachment.hpp"
#include "server/ws/v2/hints.hpp"
#include "server/ws/v2/kept.hpp"
#include "server/ws/v2/message.hpp"
#include "server/ws/v2/registry.hpp"
#include "server/ws/v2/states.hpp"
#include "server/ws/v2/window.hpp"

namespace wsc::server::ws::v2 {

// How long the client has to answer the server's close frame before the connection is closed.
inline constexpr auto closeWait = std::chrono::seconds(2);

// Everything runs on the session's one loop, so it needs no lock: the output pump waits on
// `wake`, and whoever changes what it waits for cancels the wait.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<PtyHandle> terminal, std::shared_ptr<Registry> sessions)
      : pty(std::move(terminal)), registry(std::move(sessions)), wake(pty->get_executor()),
        hintClock(pty->get_executor()) {}

  asio::any_io_executor executor() const { return pty->get_executor(); }

  // Moves the session on by `event`, which concerns the connection `about` (the one a resume
  // attaches, for Resumed), and carries out the transition's actions. An event about a
  // connection the session has moved on from changes nothing.
  void step(Event event, const std::shared_ptr<Attachment>& about, Facts facts = {});

  State state() const;
  bool over() const { return phase == SessionPhase::Over; }

  // The rule of the session's state that does not hold, if any; checked on every transition
  // in the sanitizer builds (WSC_CHECK_STATES).
  std::optional<std::string_view> broken() const;

  // Whether the attached connection has had the identity and every output byte there is, and
  // can take more.
  bool caughtUp() const {
    return phase == SessionPhase::Attached && attached->phase() == Phase::Live &&
           attached->delivered() == window.sentTotal();
  }

  std::shared_ptr<PtyHandle> pty;
  std::shared_ptr<Registry> registry;  // where connections that resume find the session
  Identity identity{};
  OutputWindow window;
  KeptOutput kept;  // the output from the highest acknowledgement to the output sent
  asio::steady_timer wake;
  pid_t commandPid = -1;  // the command, the leader of its own process group
  // The attached connection's input writes whose echo is not yet acknowledged, while it asked
  // for hints. The hint clock (keepHintTime) sleeps until the oldest is due and then makes the
  // output pump look at the terminal; whoever changes when that is cancels its wait. The pump
  // itself waits for the terminal alone, as without hints: a timer beside every wait for an
  // echo would cost each key's round trip a timer set and cancelled.
  EchoAcks echoes;
  asio::steady_timer hintClock;
  bool pumpAwaitsTerminal = false;  // the output pump waits for the terminal to turn readable
  std::optional<pty::Ending> ending;  // how the command ended, once it is collected
  std::chrono::seconds grace = defaultGrace;

  SessionPhase phase = SessionPhase::Attached;
  // The connection the session is attached to; none while detached. An ended session keeps
  // its last one, which is closing.
  std::shared_ptr<Attachment> attached;
  std::shared_ptr<asio::steady_timer> detachedWait;  // the grace period, while detached

 private:
  void carryOut(unsigned actions, const std::shared_ptr<Attachment>& about,
                const std::shared_ptr<Attachment>& previous);
};

// Whether the attached connection asked for hints: the session then does their work.
inline bool hinting(const Session& s) {
  return s.phase == SessionPhase::Attached && s.attached->hints().any();
}

// Reads the terminal's mode for a connection that asked for it (`t`) and sends it when it
// differs from the last one the connection was sent, or `always`. A failed send is the
// connection's end, as for output.
asio::awaitable<void> tellMode(Session& s, std::shared_ptr<Attachment> attachment, bool always = false);

// What to tell the collection of the command: how it ended reaches the session while it
// lasts, and nothing once it has gone.
std::function<void(const pty::Ending&)> recordEnding(const std::shared_ptr<Session>& session);

// Lists the session and runs it attached to `conn`, on this loop, the session's: the output
// pump on a task of its own and the input side in the awaitable returned, which sends the
// identity and reads the client until the connection ends. The session hangs up its terminal
// when it ends.
asio::awaitable<void> run(std::shared_ptr<Session> session, std::shared_ptr<websocket::Conn> conn);

}  // namespace wsc::server::ws::v2
