#include "server/idle_timer.hpp"

#include <thread>

#include "log/log.hpp"

namespace wsc::server {

IdleTimer::IdleTimer(std::chrono::nanoseconds duration)
    : deadline_(std::chrono::steady_clock::now() + duration) {}

bool IdleTimer::stop() {
  std::lock_guard lock(mu_);
  // The deadline may have passed without the watcher having noticed yet: it has then
  // expired, whoever looks first.
  if (state_ == State::Armed && std::chrono::steady_clock::now() >= deadline_) state_ = State::Expired;
  if (state_ != State::Armed) return false;
  state_ = State::Cancelled;
  cv_.notify_all();
  return true;
}

IdleTimer::Take IdleTimer::takeAfterFailedStop() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case State::Expired:
      state_ = State::Taken;
      return Take::Taken;
    case State::Taken:
      return Take::Gone;
    default:
      return Take::Cancelled;
  }
}

bool IdleTimer::waitExpiry() {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline_, [&] {
    return state_ != State::Armed || std::chrono::steady_clock::now() >= deadline_;
  });
  if (state_ == State::Armed) state_ = State::Expired;
  if (state_ != State::Expired) return false;
  state_ = State::Taken;
  return true;
}

void startIdleWatcher(IdleTimer& timer) {
  std::thread([&timer] {
    if (!timer.waitExpiry()) return;
    log::line("Idle timeout reached, exiting");
    log::exitAfterFlush(0);  // the notice, and every line before it, goes out first
  }).detach();
}

}  // namespace wsc::server
