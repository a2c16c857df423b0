// The transitions of a wsconsole.v2 session, row by row: the state before, the event, the
// state after and the actions the session takes.
#include "server/ws/v2/states.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wsc::server::ws::v2 {
namespace {

// Leaving out `told` gives a connection that has not been told the end, so rows pass true only
// where that changes the outcome, as in a drop that must end the session instead of detaching it.
constexpr State attached(Phase phase, bool told = false) { return {SessionPhase::Attached, phase, told}; }
// Without a connection the other two fields still need fixed values, Failed and false. States are
// compared whole, and broken() reports a detached state that carries Live, for instance.
constexpr State detached{SessionPhase::Detached, Phase::Failed, false};
constexpr State over{SessionPhase::Over, Phase::Failed, false};

// One call of next() with its expected result. The name serves only to identify the row when a
// check fails.
struct Row {
  const char* name;
  State from;
  Event event;
  // With {} the defaults apply: the rows below expect such a connection to go live after its
  // identity is sent, and a drop to leave a grace period.
  Facts facts;
  State to;
  // Action bits or-ed together and compared as a whole, so an extra action fails a row just as a
  // missing one does.
  unsigned actions;
};

constexpr Facts behind{.behind = true};
constexpr Facts noGrace{.grace = false};

// Rows that share an event show what decides the outcome. Dropped from Live gives detached with
// WaitDetached; with noGrace, or once the end was told, it gives over with EndSession. Rows
// expecting NoAction and an unchanged state cover events that arrive late, such as GraceOver after
// a resume has already attached a new connection.
const Row rows[] = {
    {"a new connection greets", attached(Phase::Failed), Event::Connected, {}, attached(Phase::Greeting), NoAction},
    {"identity sent, nothing kept: live", attached(Phase::Greeting), Event::IdentitySent, {},
     attached(Phase::Live), WakePump},
    {"identity sent, output kept: catches up", attached(Phase::Greeting), Event::IdentitySent, behind,
     attached(Phase::CatchingUp), StartCatchUp},
    {"caught up: live", attached(Phase::CatchingUp), Event::CaughtUp, {}, attached(Phase::Live), WakePump},
    {"caught up twice: nothing", attached(Phase::Live), Event::CaughtUp, {}, attached(Phase::Live), NoAction},
    {"a failed send while live", attached(Phase::Live), Event::SendFailed, {}, attached(Phase::Failed), NoAction},
    {"a failed send while greeting", attached(Phase::Greeting), Event::SendFailed, {}, attached(Phase::Failed),
     NoAction},
    {"a failed connection does not catch up", attached(Phase::Failed), Event::CaughtUp, {}, attached(Phase::Failed),
     NoAction},
    {"output lost while catching up", attached(Phase::CatchingUp), Event::OutputLost, {}, attached(Phase::Failed),
     CloseConnection},
    {"the end told to a live connection", attached(Phase::Live), Event::EndTold, {}, attached(Phase::Live, true),
     NoAction},
    {"the end is not told to one catching up", attached(Phase::CatchingUp), Event::EndTold, {},
     attached(Phase::CatchingUp), NoAction},
    {"resumed while detached", detached, Event::Resumed, {}, attached(Phase::Greeting), CancelWait | WakePump},
    {"resumed while attached: take-over", attached(Phase::Live), Event::Resumed, {}, attached(Phase::Greeting),
     Dismiss | WakePump},
    {"take-over of a connection told the end", attached(Phase::Live, true), Event::Resumed, {},
     attached(Phase::Greeting), Dismiss | WakePump},
    {"resumed when over: refused", over, Event::Resumed, {}, over, Refuse},
    {"dropped with a close frame", attached(Phase::Live), Event::Closed, {}, over, EndSession | CloseConnection},
    {"dropped without a close frame: detached", attached(Phase::Live), Event::Dropped, {}, detached,
     WaitDetached | CloseConnection},
    {"dropped while catching up: detached", attached(Phase::CatchingUp), Event::Dropped, {}, detached,
     WaitDetached | CloseConnection},
    {"dropped after a failed send: detached", attached(Phase::Failed), Event::Dropped, {}, detached,
     WaitDetached | CloseConnection},
    {"dropped with a grace period of 0", attached(Phase::Live), Event::Dropped, noGrace, over,
     EndSession | CloseConnection},
    {"dropped after the end was told", attached(Phase::Live, true), Event::Dropped, {}, over,
     EndSession | CloseConnection},
    {"the grace period runs out", detached, Event::GraceOver, {}, over, EndSession},
    {"a grace period that runs out after a resume", attached(Phase::Live), Event::GraceOver, {},
     attached(Phase::Live), NoAction},
    {"evicted while detached", detached, Event::Evicted, {}, over, EndSession},
    {"evicted after a resume", attached(Phase::Greeting), Event::Evicted, {}, attached(Phase::Greeting), NoAction},
    {"a task broke while attached", attached(Phase::Live), Event::Broke, {}, over, EndSession | CloseConnection},
    {"a task broke while detached", detached, Event::Broke, {}, over, EndSession},
    {"a drop when over", over, Event::Dropped, {}, over, NoAction},
    {"a close when over", over, Event::Closed, {}, over, NoAction},
    {"the grace period after the end", over, Event::GraceOver, {}, over, NoAction},
    {"a detached session has nothing to fail", detached, Event::SendFailed, {}, detached, NoAction},
    {"a detached session drops nothing", detached, Event::Dropped, {}, detached, NoAction},
};

TEST(V2States, Transitions) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // next() gets everything it decides on as arguments, so no session, timer or socket is needed
    // here.
    const Transition t = next(row.from, row.event, row.facts);
    EXPECT_EQ(t.to, row.to);
    EXPECT_EQ(t.actions, row.actions);
    // Every state a transition enters keeps the rules of a state.
    EXPECT_EQ(broken(t.to), std::nullopt);
  }
}

// Sweeps combinations the table does not list, checking only general rules and not the exact
// target state.
TEST(V2States, EveryEventFromEveryStateEntersAStateThatHoldsItsRules) {
  // The starting states must themselves be valid. That is why `told` is paired only with Live and
  // Failed: broken() reports it together with Greeting or CatchingUp.
  const State states[] = {attached(Phase::Greeting), attached(Phase::CatchingUp), attached(Phase::Live),
                          attached(Phase::Failed),   attached(Phase::Live, true), attached(Phase::Failed, true),
                          detached,                  over};
  for (const State& from : states) {
    // Relies on Broke being the last enumerator and on the values running from 0 without gaps; an
    // event declared after Broke would not be swept.
    for (int e = 0; e <= static_cast<int>(Event::Broke); ++e) {
      for (const Facts facts : {Facts{}, behind, noGrace}) {
        const Transition t = next(from, static_cast<Event>(e), facts);
        SCOPED_TRACE("event " + std::to_string(e));
        EXPECT_EQ(broken(t.to), std::nullopt);
        if (from.session == SessionPhase::Over) {
          EXPECT_EQ(t.to, over);  // over is final
        }
        // Only a session that ends hangs up its terminal, and only once.
        const bool ends = from.session != SessionPhase::Over && t.to.session == SessionPhase::Over;
        // Checked in both directions. GraceOver from detached ends the session, so the bit must be
        // set; GraceOver from over ends nothing, so it must be clear. Other bits, such as
        // CloseConnection, are masked out.
        EXPECT_EQ((t.actions & EndSession) != 0, ends);
      }
    }
  }
}

// These states are written by hand because the tests above require that next() does not enter a
// broken one.
TEST(V2States, BrokenNamesTheRule) {
  EXPECT_NE(broken({SessionPhase::Detached, Phase::Live, false}), std::nullopt);
  EXPECT_NE(broken({SessionPhase::Over, Phase::Failed, true}), std::nullopt);
  EXPECT_NE(broken(attached(Phase::Greeting, true)), std::nullopt);
  EXPECT_NE(broken(attached(Phase::CatchingUp, true)), std::nullopt);
  // The counterpart to the two checks before it: a failed connection may still carry `told`, so
  // the rule must not reject every phase but Live.
  EXPECT_EQ(broken(attached(Phase::Failed, true)), std::nullopt);
}

}  // namespace
}  // namespace wsc::server::ws::v2
