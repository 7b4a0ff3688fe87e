#include "util/clock.h"

#include <vector>

namespace kelo {
namespace {

// Takes the alarms due at `now` out of `alarms`, earliest first.
std::vector<std::shared_ptr<Clock::Alarm>> take_due(
    std::multimap<Clock::Instant, std::shared_ptr<Clock::Alarm>>& alarms, Clock::Instant now) {
  std::vector<std::shared_ptr<Clock::Alarm>> due;
  auto end = alarms.upper_bound(now);
  for (auto it = alarms.begin(); it != end; ++it) due.push_back(std::move(it->second));
  alarms.erase(alarms.begin(), end);
  return due;
}

}  // namespace

void Clock::Alarm::ring() {
  // Held while the callback runs, so a cancel returns only once it has finished.
  std::lock_guard lock(mutex_);
  if (!ring_) return;
  auto ring = std::move(ring_);
  ring_ = nullptr;
  ring();
}

bool Clock::Alarm::cancel() {
  std::function<void()> dropped;  // its captures go after the lock is released
  std::lock_guard lock(mutex_);
  if (!ring_) return false;
  dropped = std::move(ring_);
  ring_ = nullptr;
  return true;
}

bool Clock::Alarm::armed() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(ring_);
}

bool Clock::sleep_for(Duration d, std::stop_token stop) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable_any rung_cv;
    bool rung = false;
  };
  auto wake = std::make_shared<Wake>();
  auto alarm = std::make_shared<Alarm>([wake] {
    {
      std::lock_guard lock(wake->mutex);
      wake->rung = true;
    }
    wake->rung_cv.notify_all();
  });
  set_alarm(d, alarm);
  bool rung = false;
  {
    std::unique_lock lock(wake->mutex);
    rung = wake->rung_cv.wait(lock, stop, [&] { return wake->rung; });
  }
  alarm->cancel();
  return rung && !stop.stop_requested();
}

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

SystemClock::~SystemClock() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SystemClock::set_alarm(Duration delay, std::shared_ptr<Alarm> alarm) {
  {
    std::lock_guard lock(mutex_);
    alarms_.emplace(now() + delay, std::move(alarm));
    if (!thread_.joinable())
      thread_ = std::jthread([this](std::stop_token stop) { ring_due(stop); });
  }
  changed_.notify_all();
}

void SystemClock::ring_due(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (alarms_.empty()) {
      changed_.wait(lock, stop, [&] { return !alarms_.empty(); });
      continue;
    }
    const Instant first = alarms_.begin()->first;
    // Wakes early when an earlier alarm is set.
    if (changed_.wait_until(lock, stop, first,
                            [&] { return !alarms_.empty() && alarms_.begin()->first < first; }))
      continue;
    auto due = take_due(alarms_, now());
    lock.unlock();
    for (auto& alarm : due) alarm->ring();
    lock.lock();
  }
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

void FakeClock::set_alarm(Duration delay, std::shared_ptr<Alarm> alarm) {
  if (delay <= Duration::zero()) {
    alarm->ring();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    alarms_.emplace(now_ + delay, std::move(alarm));
  }
  changed_.notify_all();
}

void FakeClock::advance(Duration d) {
  std::vector<std::shared_ptr<Alarm>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    due = take_due(alarms_, now_);
  }
  for (auto& alarm : due) alarm->ring();
  changed_.notify_all();
}

void FakeClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

int FakeClock::armed() const {
  int n = 0;
  for (const auto& [at, alarm] : alarms_) n += alarm->armed() ? 1 : 0;
  return n;
}

void FakeClock::wait_for_sleepers(int n) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return armed() >= n; });
}

}  // namespace kelo
