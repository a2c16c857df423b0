// The idle exit: the first request among concurrent ones wins once, an expiry reaches exactly
// one party, and no request is left waiting for an exit that will never fire.
#include "server/idle_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using wsc::server::IdleTimer;
using State = IdleTimer::State;

// Runs `stops` requests on threads of their own at once and counts what each found.
struct Tally {
  std::atomic<int> armed{0}, cancelled{0}, fired{0};
};
void stopConcurrently(IdleTimer& t, int stops, Tally& tally) {
  std::vector<std::thread> threads;
  for (int i = 0; i < stops; ++i) {
    threads.emplace_back([&] {
      switch (t.stop()) {
        case State::Armed: ++tally.armed; break;
        case State::Cancelled: ++tally.cancelled; break;
        case State::Fired: ++tally.fired; break;
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(IdleTimer, FirstOfConcurrentRequestsWinsOnceAndTheExitNeverFires) {
  IdleTimer t(50ms);
  Tally tally;
  stopConcurrently(t, 8, tally);
  EXPECT_EQ(tally.armed, 1);
  EXPECT_EQ(tally.cancelled, 7);
  EXPECT_FALSE(t.waitExpiry());
  // A later request goes straight on: nothing is pending that it would wait for.
  EXPECT_EQ(t.stop(), State::Cancelled);
}

TEST(IdleTimer, TheExitFiresAtTheDeadlineAndLaterRequestsSeeIt) {
  IdleTimer t(30ms);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.waitExpiry());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);
  EXPECT_EQ(t.stop(), State::Fired);
  EXPECT_FALSE(t.waitExpiry());  // it fires once
}

// Requests and the watcher race at the deadline: however it falls out, exactly one party
// gets the expiry, and every other request learns which one did.
TEST(IdleTimer, AnExpiryReachesExactlyOneParty) {
  for (int round = 0; round < 20; ++round) {
    IdleTimer t(5ms);
    std::atomic<bool> fired{false};
    std::thread watcher([&] { fired = t.waitExpiry(); });
    std::this_thread::sleep_for(5ms);
    Tally tally;
    stopConcurrently(t, 4, tally);
    watcher.join();
    EXPECT_EQ(tally.armed + (fired ? 1 : 0), 1) << "round " << round;
    EXPECT_EQ(tally.fired, fired ? 4 : 0) << "round " << round;
    EXPECT_EQ(tally.cancelled, fired ? 0 : 3) << "round " << round;
  }
}

}  // namespace
