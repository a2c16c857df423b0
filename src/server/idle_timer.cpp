#include "server/idle_timer.hpp"

#include <system_error>
#include <thread>

#include "base/errno_text.hpp"
#include "log/log.hpp"

namespace wsc::server {

IdleTimer::IdleTimer(std::chrono::nanoseconds duration)
    : deadline_(std::chrono::steady_clock::now() + duration) {}

IdleTimer::State IdleTimer::stop() {
  State found = State::Armed;
  // A failed exchange loads the current state into found; a successful one leaves Armed there.
  state_.compare_exchange_strong(found, State::Cancelled);
  return found;
}

bool IdleTimer::waitExpiry() {
  std::this_thread::sleep_until(deadline_);
  State found = State::Armed;
  return state_.compare_exchange_strong(found, State::Fired);
}

std::optional<base::Failure> startIdleWatcher(IdleTimer& timer) {
  try {
    std::thread([&timer] {
      if (!timer.waitExpiry()) return;
      log::line("Idle timeout reached, exiting");
      log::exitAfterFlush(0);  // the notice, and every line before it, goes out first
    }).detach();
  } catch (const std::system_error& e) {
    return base::Failure{"idle watcher: " + base::errnoText(e.code().value())};
  }
  return std::nullopt;
}

}  // namespace wsc::server
