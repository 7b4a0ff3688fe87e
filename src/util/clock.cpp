#include "util/clock.h"

namespace kelo {

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

bool SystemClock::sleep_for(Duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

FakeClock::FakeClock()
    : now_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

Clock::Instant FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::WallTime FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

bool FakeClock::sleep_for(Duration d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const Instant deadline = now_ + d;
  ++sleepers_;
  changed_.notify_all();
  bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  return reached;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  changed_.notify_all();
}

void FakeClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

void FakeClock::wait_for_sleepers(int n) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= n; });
}

}  // namespace kelo
