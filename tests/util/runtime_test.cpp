#include "util/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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
  auto t = rt.after(Clock::system(), 10s, [&] { fired = true; });
  t->cancel();
  rt.drain();  // returns only once the cancelled timer is accounted for
  EXPECT_FALSE(fired);
  std::promise<void> done;
  auto t2 = rt.after(Clock::system(), 1ms, [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

// Timers keep the clock's time: on a fake clock they fire when the test advances it, in order,
// on a worker, and a cancelled or shut-down one never does.
TEST(Runtime, TimersFollowAFakeClock) {
  FakeClock clock;
  Runtime rt(1, 1);  // one worker: jobs run in the order they fired
  std::mutex mutex;
  std::vector<int> fired;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      fired.push_back(n);
    };
  };
  auto late = rt.after(clock, 3s, note(3));
  auto early = rt.after(clock, 1s, note(1));
  auto dropped = rt.after(clock, 2s, note(2));
  auto never = rt.after(clock, 1h, note(4));
  clock.wait_for_sleepers(4);
  dropped->cancel();
  EXPECT_FALSE(rt.drain_for(20ms)) << "pending timers count as work";
  clock.advance(999ms);
  clock.advance(1ms);
  clock.advance(2s);
  rt.shut_down();
  ASSERT_TRUE(rt.drain_for(10s));
  clock.advance(2h);
  never->cancel();  // after shut_down, harmless
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

// The system clock's one thread waits for the earliest alarm, including one set after a later one.
TEST(Clock, SystemClockRingsAnEarlierAlarmSetLater) {
  SystemClock clock;
  Runtime rt(1, 1);
  std::promise<void> rang;
  auto late = rt.after(clock, 1h, [] { ADD_FAILURE() << "rang an hour early"; });
  auto soon = rt.after(clock, 1ms, [&] { rang.set_value(); });
  EXPECT_EQ(rang.get_future().wait_for(5s), std::future_status::ready);
  late->cancel();
  EXPECT_TRUE(rt.drain_for(10s));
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
    (void)rt.after(Clock::system(), 1ms, tick);
  };
  (void)rt.after(Clock::system(), 1ms, tick);
  (void)rt.after(Clock::system(), 1h, [] { ADD_FAILURE() << "a cancelled timer ran"; });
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
  auto late = rt.after(Clock::system(), 0ms, [&] { ran = true; });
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
