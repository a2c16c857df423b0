#pragma once
// The idle shutdown: the exit is armed at start, and either the first request for /ws cancels
// it or the deadline fires it, whichever comes first. One atomic state decides: each side
// makes one compare-and-swap from Armed, so exactly one of them wins.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/failure.hpp"

namespace wsc::server {

class IdleTimer {
 public:
  enum class State : std::uint8_t { Armed, Cancelled, Fired };

  // Starts counting `duration` from now.
  explicit IdleTimer(std::chrono::nanoseconds duration);

  // Cancels the exit if it is still armed. Returns the state it found: Armed when this call
  // cancelled it, Cancelled when an earlier call did, Fired when the exit is under way.
  State stop();

  // Sleeps until the deadline and fires the exit unless it was cancelled first; true when
  // it fired.
  bool waitExpiry();

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<State> state_{State::Armed};
};

// Starts the watcher on a thread of its own: when the timer's value arrives it writes
// "Idle timeout reached, exiting" and exits with status 0 at once. Fails when the thread
// cannot be made (too many processes, no address space for its stack).
[[nodiscard]] std::optional<base::Failure> startIdleWatcher(IdleTimer& timer);

}  // namespace wsc::server
