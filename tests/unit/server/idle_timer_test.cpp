#include "server/idle_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using wsc::server::IdleTimer;

TEST(IdleTimer, FirstStopCancelsForGood) {
  IdleTimer t(10s);
  EXPECT_TRUE(t.stop());
  EXPECT_FALSE(t.stop());
  // A later request finds the timer cancelled: it goes on, nothing will ever arrive.
  EXPECT_EQ(t.takeAfterFailedStop(), IdleTimer::Take::Cancelled);
  EXPECT_FALSE(t.waitExpiry());
}

TEST(IdleTimer, ExpiryValueGoesToExactlyOneReceiver) {
  IdleTimer t(20ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(t.stop());
  EXPECT_EQ(t.takeAfterFailedStop(), IdleTimer::Take::Taken);
  EXPECT_FALSE(t.waitExpiry());  // the watcher finds the mailbox empty
}

TEST(IdleTimer, WatcherTakesTheValueAtExpiry) {
  IdleTimer t(20ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.waitExpiry());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 20ms);
  EXPECT_FALSE(t.stop());
  EXPECT_EQ(t.takeAfterFailedStop(), IdleTimer::Take::Gone);
}

TEST(IdleTimer, StopWakesTheWatcherAndOnlyOneConcurrentStopWins) {
  IdleTimer t(10s);
  std::atomic<int> watcherResult{-1};
  std::thread watcher([&] { watcherResult = t.waitExpiry() ? 1 : 0; });
  std::atomic<int> wins{0};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.emplace_back([&] { wins += t.stop() ? 1 : 0; });
  for (auto& s : stoppers) s.join();
  watcher.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(watcherResult, 0);
}

}  // namespace
