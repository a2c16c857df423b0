#include "http/event_loop.hpp"

#include <sched.h>

namespace wsc::http {
namespace {

using Clock = std::chrono::steady_clock;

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

void runLoop(asio::io_context& loop, std::chrono::microseconds poll) {
  bool busy = false;
  while (!loop.stopped()) {
    if (busy && pollFor(loop, poll)) continue;
    const Clock::time_point sleptAt = Clock::now();
    if (loop.run_one() == 0) return;
    busy = Clock::now() - sleptAt < poll;
    loop.poll();
  }
}

}  // namespace wsc::http
