#include "util/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "util/clock.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunsJobsOnBothPools) {
  Runtime rt(2, 2);
  std::atomic<int> n{0};
  for (int i = 0; i < 10; ++i) {
    rt.spawn([&] { ++n; });
    rt.spawn_blocking([&] { ++n; });
  }
  rt.drain();
  EXPECT_EQ(n, 20);
}

TEST(Runtime, BlockedJobsDoNotStarveWorkers) {
  Runtime rt(1, 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  rt.spawn_blocking([released] { released.wait(); });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  rt.drain();
}

TEST(Runtime, CancelledTimerNeverRuns) {
  Runtime rt(1, 1);
  std::atomic<bool> fired{false};
  auto t = rt.after(10s, [&] { fired = true; });
  t->cancel();
  rt.drain();  // returns only once the cancelled timer is accounted for
  EXPECT_FALSE(fired);
  std::promise<void> done;
  auto t2 = rt.after(1ms, [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, AThrowingJobDoesNotKillTheWorker) {
  Runtime rt(1, 1);
  rt.spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// A loop that re-arms its own timer would keep drain() waiting for ever; shutting down
// cancels the pending timer and refuses the next one, and long jobs see `stopping`.
TEST(Runtime, ShutDownEndsSelfArmingLoopsAndRefusesNewJobs) {
  Runtime rt(2, 2);
  std::atomic<int> ticks{0};
  std::function<void()> tick = [&] {
    ++ticks;
    (void)rt.after(1ms, tick);
  };
  (void)rt.after(1ms, tick);
  (void)rt.after(1h, [] { ADD_FAILURE() << "a cancelled timer ran"; });
  std::atomic<bool> sleeper_stopped{false};
  rt.spawn_blocking([&] { sleeper_stopped = !SystemClock().sleep_for(1h, rt.stopping()); });
  while (ticks < 3) std::this_thread::sleep_for(1ms);

  rt.shut_down();
  EXPECT_TRUE(rt.drain_for(10s));
  EXPECT_TRUE(sleeper_stopped);
  EXPECT_TRUE(rt.is_shut_down());
  std::atomic<bool> ran{false};
  rt.spawn([&] { ran = true; });
  rt.spawn_blocking([&] { ran = true; });
  auto late = rt.after(0ms, [&] { ran = true; });
  late->cancel();
  EXPECT_TRUE(rt.drain_for(10s));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
  rt.shut_down();  // twice is harmless
}

TEST(Runtime, DrainForReportsWorkStillRunning) {
  Runtime rt(1, 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  rt.spawn_blocking([released] { released.wait(); });
  EXPECT_FALSE(rt.drain_for(20ms));
  release.set_value();
  EXPECT_TRUE(rt.drain_for(10s));
}

TEST(Clock, FakeClockWakesSleepersOnlyWhenAdvanced) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.sleep_for(300s));
    woke = true;
  });
  clock.wait_for_sleepers(1);
  clock.advance(299s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Clock, StopEndsALongSleepPromptly) {
  for (Clock* clock : {static_cast<Clock*>(new FakeClock), static_cast<Clock*>(new SystemClock)}) {
    std::stop_source stop;
    std::thread t([&] { EXPECT_FALSE(clock->sleep_for(3600s, stop.get_token())); });
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
    t.join();
    delete clock;
  }
}

}  // namespace
}  // namespace kelo
