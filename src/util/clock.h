#pragma once
// Time as the program sees it. Everything that waits does so on a Clock, so tests move time
// forward by hand instead of sleeping; the real clock is `Clock::system()`.
//
// There is one way to wait: an alarm set on the clock. A job to run later is a timer on the
// runtime (`Runtime::after`), which sets an alarm and hands the job to a worker when it rings;
// work that already holds a blocking thread (a long poll, an upload, a task awaiting an answer)
// pauses with `sleep_for`, which sets an alarm and waits for it or for a stop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kelo {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  // A callback waiting for its time. Thread-safe; it rings at most once, and never after a
  // cancel. It outlives neither need: cancelling does not touch the clock, so a cancel after
  // the clock is gone is harmless.
  class Alarm {
   public:
    explicit Alarm(std::function<void()> ring) : ring_(std::move(ring)) {}
    // Called by the clock when the time has come. The callback must be quick (it hands work
    // on) and must not cancel its own alarm.
    void ring();
    // Once this returns the callback is neither running nor will run. True when this call
    // stopped it, false when it had rung or been cancelled already.
    bool cancel();
    bool armed() const;

   private:
    mutable std::mutex mutex_;
    std::function<void()> ring_;  // empty once rung or cancelled
  };

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Rings `alarm` once `delay` has passed on this clock (at once when it is not positive).
  virtual void set_alarm(Duration delay, std::shared_ptr<Alarm> alarm) = 0;

  // Sleeps for `d` or until `stop` is requested. True when the whole time passed, false when
  // stopped; so a long loop ends promptly: `while (clock.sleep_for(300s, stop)) { ... }`.
  bool sleep_for(Duration d, std::stop_token stop = {});

  static Clock& system();
};

// Rings alarms from one thread of its own, started with the first alarm and joined when the
// clock is destroyed.
class SystemClock final : public Clock {
 public:
  SystemClock() = default;
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void set_alarm(Duration delay, std::shared_ptr<Alarm> alarm) override;

 private:
  void ring_due(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::multimap<Instant, std::shared_ptr<Alarm>> alarms_;
  std::jthread thread_;  // last: joined before the alarms go
};

// Time stands still until a test calls `advance`, which rings every alarm that came due, in
// order, on the caller's thread.
class FakeClock final : public Clock {
 public:
  FakeClock();
  Instant now() const override;
  WallTime wall_now() const override;
  void set_alarm(Duration delay, std::shared_ptr<Alarm> alarm) override;

  void advance(Duration d);
  void set_wall(WallTime t);
  // Blocks until at least `n` alarms are armed on this clock: a sleeping thread or a pending
  // timer each count one (for tests that must know a wait began before they advance).
  void wait_for_sleepers(int n);

 private:
  int armed() const;  // under mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Instant now_;
  WallTime wall_;
  std::multimap<Instant, std::shared_ptr<Alarm>> alarms_;
};

}  // namespace kelo
