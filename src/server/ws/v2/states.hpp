#pragma once
// The states of a wsconsole.v2 session and of the connection it is attached to, and the rules
// that move them. Each rule is a pure function of the state and the event: it gives the next
// state and the actions to take, which the session carries out (session.cpp). The I/O stays in
// the coroutines; they report what happened as events.
#include <cstdint>
#include <optional>
#include <string_view>

namespace wsc::server::ws::v2 {

// The session: attached to a connection, detached (waiting for a resume within its grace
// period), or over (no connection finds it, its terminal is hung up). Over is final.
enum class SessionPhase : std::uint8_t { Attached, Detached, Over };

// The connection the session is attached to: being sent the identity, being sent the kept
// output it lacks, sent output as it comes, or sent nothing more (a send failed, or the output
// it lacks is no longer kept).
enum class Phase : std::uint8_t { Greeting, CatchingUp, Live, Failed };

struct State {
  SessionPhase session = SessionPhase::Attached;
  Phase phase = Phase::Greeting;  // the attached connection's; Failed while there is none
  bool told = false;              // the attached connection was told how the command ended

  bool operator==(const State&) const = default;
};

enum class Event : std::uint8_t {
  Connected,     // a new session's first connection
  IdentitySent,  // the identity is queued on the attached connection
  CaughtUp,      // the attached connection has every byte of output there is
  SendFailed,    // a send to the attached connection failed
  OutputLost,    // output the attached connection lacks is no longer kept
  EndTold,       // the attached connection was sent `x` and the close frame
  Resumed,       // a resume was accepted: its connection is attached, taking over any other
  Closed,        // the connection ended with a close frame, broke the protocol or failed
  Dropped,       // the connection ended without a close frame
  GraceOver,     // the grace period of a detached session ran out
  Evicted,       // one more session was detached than may be
  Broke,         // an exception escaped one of the session's tasks
};

// What an event brings besides its kind.
struct Facts {
  bool behind = false;  // IdentitySent: there is output the connection has not been sent
  bool grace = true;    // Dropped: the grace period is above 0
};

// What the session does on a transition, any of them at once.
enum Action : unsigned {
  NoAction = 0,
  StartCatchUp = 1u << 0,     // send the attached connection the kept output it lacks
  WakePump = 1u << 1,         // what the output pump waits for may have changed
  Dismiss = 1u << 2,          // the connection taken over gets close 4001
  WaitDetached = 1u << 3,     // the grace period starts
  CancelWait = 1u << 4,       // the grace period stops
  EndSession = 1u << 5,       // unlisted, the terminal hung up
  CloseConnection = 1u << 6,  // the connection that ended or failed is closed
  Refuse = 1u << 7,           // the resume comes too late: close 1008
};

struct Transition {
  State to;
  unsigned actions = NoAction;

  bool operator==(const Transition&) const = default;
};

// The state after `event` in `from`, and what to do. An event that does not apply to the
// state (a grace period that runs out on a session attached meanwhile) changes nothing.
Transition next(State from, Event event, Facts facts = {});

// The rule of `s` that does not hold, if any: a session that is not attached has no
// connection's phase; only a connection sent everything (Live) can have been told the end.
std::optional<std::string_view> broken(const State& s);

}  // namespace wsc::server::ws::v2
