// The event loop runner: runs every handler, ends when stopped or out of work, polls only
// after a handler asked for it, and sleeps once events stop coming.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/event_loop.hpp"

namespace wsc::net {
namespace {

using namespace std::chrono_literals;

// Posts work that counts itself and asks for polling, as the input pump does.
template <class Counter>
void postInput(asio::io_context& loop, Counter& ran) {
  asio::post(loop, [&ran] {
    ++ran;
    expectQuickReply();
  });
}

class RunLoop : public ::testing::TestWithParam<PollWindows> {};

// No polling, the server's windows, long ones, and each round polling while the other does not.
INSTANTIATE_TEST_SUITE_P(Windows, RunLoop,
                         ::testing::Values(PollWindows{0us, 0us}, kLoopPoll, PollWindows{5ms, 5ms},
                                           PollWindows{5ms, 0us}, PollWindows{0us, 5ms}));

TEST_P(RunLoop, EndsWhenOutOfWork) {
  asio::io_context loop(1);
  int ran = 0;
  for (int i = 0; i < 3; ++i) postInput(loop, ran);
  asio::steady_timer timer(loop, 20ms);
  timer.async_wait([&](std::error_code) { ++ran; });
  runLoop(loop, GetParam());
  EXPECT_EQ(ran, 4);
}

// Work handed over from another thread in quick succession and after pauses all runs, and
// stop() ends the loop while it waits or polls.
TEST_P(RunLoop, RunsWorkFromOtherThreadsAndStops) {
  asio::io_context loop(1);
  auto guard = asio::make_work_guard(loop);
  std::atomic<int> ran{0};
  std::thread runner([&] { runLoop(loop, GetParam()); });
  for (int i = 0; i < 200; ++i) {
    postInput(loop, ran);
    if (i % 50 == 0) std::this_thread::sleep_for(10ms);
  }
  while (ran.load() < 200) std::this_thread::sleep_for(1ms);
  loop.stop();
  runner.join();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_TRUE(loop.stopped());
}

double threadCpuSeconds(pthread_t t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// After a burst of events that each asked for polling, the loop goes back to sleep: over a
// quiet half second its thread uses a small part of the time a loop that kept polling would.
TEST(RunLoopIdle, SleepsOnceEventsStop) {
  asio::io_context loop(1);
  auto guard = asio::make_work_guard(loop);
  std::atomic<int> ran{0};
  std::thread runner([&] { runLoop(loop, PollWindows{5ms, 5ms}); });
  for (int i = 0; i < 100; ++i) postInput(loop, ran);
  while (ran.load() < 100) std::this_thread::sleep_for(1ms);
  const double before = threadCpuSeconds(runner.native_handle());
  std::this_thread::sleep_for(500ms);
  const double used = threadCpuSeconds(runner.native_handle()) - before;
  loop.stop();
  runner.join();
  ASSERT_GE(before, 0);
  EXPECT_LT(used, 0.1) << "the loop kept polling while nothing happened";
}

}  // namespace
}  // namespace wsc::net
