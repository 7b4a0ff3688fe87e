#pragma once
// Time as the program sees it. Code that waits or measures takes a Clock so tests can move
// time forward by hand instead of sleeping; the real clock is `Clock::system()`.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kelo {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Sleeps for `d` or until `stop` is requested. True when the whole time passed, false when
  // stopped; so a long loop ends promptly: `while (clock.sleep_for(300s, stop)) { ... }`.
  virtual bool sleep_for(Duration d, std::stop_token stop = {}) = 0;

  static Clock& system();
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(Duration d, std::stop_token stop = {}) override;
};

// Time stands still until a test calls `advance`; sleepers wake when their deadline is reached.
class FakeClock final : public Clock {
 public:
  FakeClock();
  Instant now() const override;
  WallTime wall_now() const override;
  bool sleep_for(Duration d, std::stop_token stop = {}) override;

  void advance(Duration d);
  void set_wall(WallTime t);
  // Blocks until at least `n` threads are sleeping on this clock (for tests that must know a
  // loop reached its sleep before they advance).
  void wait_for_sleepers(int n);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Instant now_;
  WallTime wall_;
  int sleepers_ = 0;
};

}  // namespace kelo
