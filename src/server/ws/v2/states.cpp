#include "server/ws/v2/states.hpp"

namespace wsc::server::ws::v2 {
namespace {

constexpr State attachedAnew{SessionPhase::Attached, Phase::Greeting, false};
constexpr State detached{SessionPhase::Detached, Phase::Failed, false};
constexpr State over{SessionPhase::Over, Phase::Failed, false};

// The connection's phase moves on; the session stays attached.
Transition phaseTo(State s, Phase phase, unsigned actions) {
  s.phase = phase;
  return {s, actions};
}

}  // namespace

Transition next(State from, Event event, Facts facts) {
  if (from.session == SessionPhase::Over) {
    return {from, event == Event::Resumed ? unsigned{Refuse} : unsigned{NoAction}};
  }
  const bool attached = from.session == SessionPhase::Attached;
  switch (event) {
    case Event::Connected:
      return {attachedAnew, NoAction};
    case Event::IdentitySent:
      if (!attached || from.phase != Phase::Greeting) break;
      return facts.behind ? phaseTo(from, Phase::CatchingUp, StartCatchUp) : phaseTo(from, Phase::Live, WakePump);
    case Event::CaughtUp:
      if (!attached || from.phase != Phase::CatchingUp) break;
      return phaseTo(from, Phase::Live, WakePump);  // an ending waits for the client to have it all
    case Event::SendFailed:
      // Sent nothing more; its input side, which fails too, ends the connection.
      if (!attached) break;
      return phaseTo(from, Phase::Failed, NoAction);
    case Event::OutputLost:
      if (!attached) break;
      return phaseTo(from, Phase::Failed, CloseConnection);
    case Event::EndTold:
      if (!attached || from.phase != Phase::Live) break;
      from.told = true;
      return {from, NoAction};
    case Event::Resumed:
      return {attachedAnew, (attached ? Dismiss : CancelWait) | WakePump};
    case Event::Closed:
      if (!attached) break;
      return {over, EndSession | CloseConnection};
    case Event::Dropped:
      if (!attached) break;
      if (facts.grace && !from.told) return {detached, WaitDetached | CloseConnection};
      return {over, EndSession | CloseConnection};
    case Event::GraceOver:
    case Event::Evicted:
      if (attached) break;  // a resume came first
      return {over, EndSession};
    case Event::Broke:
      return {over, EndSession | (attached ? unsigned{CloseConnection} : unsigned{NoAction})};
  }
  return {from, NoAction};
}

std::optional<std::string_view> broken(const State& s) {
  if (s.session != SessionPhase::Attached && (s.phase != Phase::Failed || s.told)) {
    return "a session without a connection has no connection's phase";
  }
  if (s.told && s.phase != Phase::Live && s.phase != Phase::Failed) {
    return "only a connection that has all the output is told the end";
  }
  return std::nullopt;
}

}  // namespace wsc::server::ws::v2
