#include "server/ws/v2/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "log/log.hpp"
#include "net/awaiting.hpp"
#include "pty/mode.hpp"
#include "server/ws/v2/input.hpp"
#include "server/ws/v2/output_pump.hpp"

namespace wsc::server::ws::v2 {
namespace {

constexpr std::string_view takenOver = "wsconsole.v2: session taken over";
constexpr int takenOverCode = 4001;

// The connection a session had when another took it over: the output still queued for it is
// dropped, and it gets the close frame that says so next and closeWait to answer it.
asio::awaitable<void> dismiss(std::shared_ptr<Attachment> previous) {
  co_await previous->closeWithin(takenOverCode, takenOver, closeWait);
}

// The grace period of a detached session: it ends when the period runs out, unless a
// connection attaches meanwhile (which stops this wait) or it is evicted.
asio::awaitable<void> waitDetached(std::shared_ptr<Session> session, std::shared_ptr<asio::steady_timer> wait) {
  auto [ec] = co_await wait->async_wait(net::noThrow);
  (void)ec;  // run out, or stopped
  if (session->detachedWait != wait) co_return;  // attached meanwhile
  session->step(Event::GraceOver, nullptr);
}

}  // namespace

State Session::state() const {
  if (phase != SessionPhase::Attached || !attached) return {phase, Phase::Failed, false};
  return {phase, attached->phase(), attached->told()};
}

std::optional<std::string_view> Session::broken() const {
  if (phase == SessionPhase::Attached && (!attached || attached->superseded())) {
    return "an attached session has a connection of its own";
  }
  if (auto rule = v2::broken(state())) return rule;
  if (phase == SessionPhase::Detached && (attached || !detachedWait)) {
    return "a detached session has no connection and waits for its grace period";
  }
  if (phase == SessionPhase::Over && detachedWait) return "an ended session waits for nothing";
  if (phase != SessionPhase::Over && attached && attached->told() && attached->phase() == Phase::Greeting) {
    return "a connection told the end has had the identity";
  }
  return std::nullopt;
}

void Session::step(Event event, const std::shared_ptr<Attachment>& about, Facts facts) {
  if (event != Event::Resumed && event != Event::Connected && about && about != attached) return;
  if (about && about->superseded()) return;
  const Transition t = next(state(), event, facts);
  std::shared_ptr<Attachment> previous;
  if (event == Event::Resumed || event == Event::Connected) {
    if (t.actions & Refuse) {
      carryOut(t.actions, about, nullptr);
      return;
    }
    previous = std::exchange(attached, about);
  } else if (t.to.session == SessionPhase::Detached && phase == SessionPhase::Attached) {
    previous = std::exchange(attached, nullptr);
  }
  if (previous) previous->supersede();
  phase = t.to.session;
  if (phase == SessionPhase::Attached) attached->enter(t.to.phase, t.to.told);
  carryOut(t.actions, about, previous);
#ifdef WSC_CHECK_STATES
  if (const auto rule = broken()) {
    std::fprintf(stderr, "wsconsole.v2 session: a state entered breaks its rules: %.*s\n",
                 static_cast<int>(rule->size()), rule->data());
    std::abort();
  }
#endif
}

void Session::carryOut(unsigned actions, const std::shared_ptr<Attachment>& about,
                       const std::shared_ptr<Attachment>& previous) {
  const auto ex = executor();
  if (actions & Refuse) {
    asio::co_spawn(ex, refuse(about, "wsconsole.v2: no such session"), asio::detached);
    return;
  }
  if (actions & CloseConnection) about->close();
  if ((actions & CancelWait) || (actions & EndSession)) {
    if (const auto wait = std::exchange(detachedWait, nullptr)) wait->cancel();
  }
  if (actions & EndSession) {
    // No connection finds it any more, its pumps stop, and its terminal is hung up, which
    // sends the command SIGHUP.
    registry->remove(identity);
    std::error_code ignored;
    pty->close(ignored);  // ends the output pump's read
  }
  if (actions & Dismiss) asio::co_spawn(ex, dismiss(previous), asio::detached);
  if (actions & WaitDetached) {
    detachedWait = std::make_shared<asio::steady_timer>(ex, grace);
    // The 65th detached session ends the one detached longest.
    if (auto evicted = registry->detach(identity)) {
      asio::post(evicted->executor(), [evicted] { evicted->step(Event::Evicted, nullptr); });
    }
    asio::co_spawn(ex, waitDetached(shared_from_this(), detachedWait), asio::detached);
  }
  if (actions & StartCatchUp) asio::co_spawn(ex, catchUp(shared_from_this(), attached), asio::detached);
  if ((actions & WakePump) || (actions & EndSession)) {
    wake.cancel();
    hintClock.cancel();
  }
}

asio::awaitable<void> tellMode(Session& s, std::shared_ptr<Attachment> a, bool always) {
  if (!s.pty->is_open()) co_return;
  const auto mode = pty::readMode(s.pty->native_handle());
  if (!mode) co_return;
  const bool foreign = s.commandPid > 0 && mode->foreground != s.commandPid;
  std::string letters = modeLetters(mode->echoes, mode->lineMode, foreign);
  HintsAsked& asked = a->hints();
  if (!always && letters == asked.modeSent) co_return;
  asked.modeSent = letters;
  const std::string message = "t" + letters;
  const auto failure = co_await a->conn().sendBinary(message);
  if (failure && !a->superseded()) {
    log::line("Error writing to websocket:", failure->text);
    s.step(Event::SendFailed, a);
  }
}

std::function<void(const pty::Ending&)> recordEnding(const std::shared_ptr<Session>& session) {
  return [weak = std::weak_ptr<Session>(session)](const pty::Ending& ending) {
    if (auto s = weak.lock()) {
      s->ending = ending;
      s->wake.cancel();
    }
  };
}

asio::awaitable<void> run(std::shared_ptr<Session> session, std::shared_ptr<websocket::Conn> conn) {
  session->registry->add(session);
  auto attachment = std::make_shared<Attachment>(std::move(conn), 0);
  session->step(Event::Connected, attachment);
  // An output pump that fails with an exception ends the session.
  asio::co_spawn(session->executor(), pumpOutput(session), [session](std::exception_ptr failed) {
    if (failed) session->step(Event::Broke, session->attached);
  });
  asio::co_spawn(session->executor(), keepHintTime(session), asio::detached);
  return serve(std::move(session), std::move(attachment));
}

}  // namespace wsc::server::ws::v2
