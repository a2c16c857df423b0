#pragma once
// The idle shutdown: a one-shot timer on the monotonic clock with a one-value mailbox, and
// the watcher that ends the process when the value arrives.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace wsc::server {

class IdleTimer {
 public:
  enum class Take { Taken, Cancelled, Gone };

  // Starts counting `duration` from now.
  explicit IdleTimer(std::chrono::nanoseconds duration);

  // Cancels the expiry if it is still pending and reports true; false when the expiry has
  // already happened or an earlier stop cancelled it.
  bool stop();

  // After a stop that reported false: takes the expiry value if it is still in the mailbox
  // (Taken); Cancelled when an earlier stop cancelled the timer, so no value will ever come;
  // Gone when the watcher has taken it (the process is ending).
  Take takeAfterFailedStop();

  // Blocks until the expiry value can be taken; false if the timer was cancelled instead.
  bool waitExpiry();

 private:
  enum class State { Armed, Cancelled, Expired, Taken };
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Armed;
};

// Starts the watcher on a thread of its own: when the timer's value arrives it writes
// "Idle timeout reached, exiting" and exits with status 0 at once.
void startIdleWatcher(IdleTimer& timer);

}  // namespace wsc::server
