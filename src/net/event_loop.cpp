#include "net/event_loop.hpp"

#include <sched.h>

namespace wsc::net {
namespace {

using Clock = std::chrono::steady_clock;

// How many times this thread's loop still polls before sleeping: set by a handler through
// expectQuickReply, used up by each polling round, cleared when the loop sleeps. Two rounds
// cover the command's answer and then the client's next message; bulk output that follows
// one typed command is not polled for beyond them.
constexpr int quickRounds = 2;
thread_local int quickRoundsLeft = 0;

// Checks for ready events until one has been handled or `window` has passed. Each round
// asks the kernel without waiting, then lets another runnable thread of this core go first.
bool pollFor(asio::io_context& loop, std::chrono::microseconds window) {
  const Clock::time_point until = Clock::now() + window;
  do {
    if (loop.poll() > 0) return true;
    if (loop.stopped()) return false;
    ::sched_yield();
  } while (Clock::now() < until);
  return false;
}

}  // namespace

void expectQuickReply() { quickRoundsLeft = quickRounds; }

void runLoop(asio::io_context& loop, PollWindows poll) {
  quickRoundsLeft = 0;
  while (!loop.stopped()) {
    if (quickRoundsLeft > 0) {
      const std::chrono::microseconds window = quickRoundsLeft == quickRounds ? poll.answer : poll.next;
      --quickRoundsLeft;
      if (window.count() > 0 && pollFor(loop, window)) continue;
    }
    quickRoundsLeft = 0;
    if (loop.run_one() == 0) return;
    loop.poll();
  }
}

}  // namespace wsc::net
