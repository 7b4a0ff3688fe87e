#include "util/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.h"

namespace kelo {
namespace {

class AlarmTimer final : public Timer {
 public:
  AlarmTimer(std::shared_ptr<Clock::Alarm> alarm, std::function<void()> cancelled)
      : alarm_(std::move(alarm)), cancelled_(std::move(cancelled)) {}
  void cancel() override {
    if (alarm_->cancel()) cancelled_();
  }

 private:
  std::shared_ptr<Clock::Alarm> alarm_;
  std::function<void()> cancelled_;
};

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking;
  std::vector<std::thread> workers;

  std::mutex mutex;
  std::condition_variable idle;
  int pending = 0;
  bool closed = false;  // under mutex
  std::stop_source stop;
  // The timers not yet fired or cancelled, so shut_down can cancel them (under mutex).
  std::map<std::uint64_t, std::weak_ptr<Clock::Alarm>> timers;
  std::atomic<std::uint64_t> next_timer = 0;

  void finished() {
    std::lock_guard lock(mutex);
    if (--pending == 0) idle.notify_all();
  }

  explicit Impl(int blocking_threads) : blocking(static_cast<std::size_t>(blocking_threads)) {}

  // Counts queued jobs so drain() knows when everything has run; nullptr once shut down.
  std::function<void()> tracked(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      if (closed) return nullptr;
      ++pending;
    }
    return [this, job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        log::error(log::kTarget, "background job failed: {}", e.what());
      } catch (...) {
        log::error(log::kTarget, "background job failed");
      }
      finished();
    };
  }
};

Runtime::Runtime(int workers, int blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads)) {
  for (int i = 0; i < workers; ++i) impl_->workers.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() {
  shut_down();
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->blocking.stop();
  impl_->blocking.join();
}

void Runtime::spawn(std::function<void()> job) {
  if (auto counted = impl_->tracked(std::move(job))) asio::post(impl_->io, std::move(counted));
}

void Runtime::spawn_blocking(std::function<void()> job) {
  if (auto counted = impl_->tracked(std::move(job)))
    asio::post(impl_->blocking, std::move(counted));
}

std::shared_ptr<Timer> Runtime::after(Clock& clock, Clock::Duration delay,
                                      std::function<void()> job) {
  auto counted = impl_->tracked(std::move(job));
  if (!counted)  // shut down: a timer that never fires
    return std::make_shared<AlarmTimer>(std::make_shared<Clock::Alarm>(nullptr), [] {});
  Impl* impl = impl_.get();
  const std::uint64_t id = impl->next_timer.fetch_add(1);
  // Ringing only hands the job to a worker: the clock's own thread never runs it.
  auto alarm = std::make_shared<Clock::Alarm>([impl, id, job = std::move(counted)]() mutable {
    {
      std::lock_guard lock(impl->mutex);
      impl->timers.erase(id);
    }
    asio::post(impl->io, std::move(job));
  });
  bool closed = false;
  {
    std::lock_guard lock(impl->mutex);
    closed = impl->closed;  // shut down since the job was counted
    if (!closed) impl->timers.emplace(id, alarm);
  }
  if (closed) {
    alarm->cancel();
    impl->finished();
    return std::make_shared<AlarmTimer>(std::move(alarm), [] {});
  }
  // A cancelled job never runs, but it was counted.
  auto timer = std::make_shared<AlarmTimer>(alarm, [impl, id] {
    {
      std::lock_guard lock(impl->mutex);
      impl->timers.erase(id);
    }
    impl->finished();
  });
  clock.set_alarm(delay, std::move(alarm));
  return timer;
}

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::drain() {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [&] { return impl_->pending == 0; });
}

bool Runtime::drain_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->idle.wait_for(lock, limit, [&] { return impl_->pending == 0; });
}

void Runtime::shut_down() {
  std::vector<std::shared_ptr<Clock::Alarm>> pending_timers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [id, weak] : impl_->timers)
      if (auto alarm = weak.lock()) pending_timers.push_back(std::move(alarm));
    impl_->timers.clear();
  }
  impl_->stop.request_stop();
  for (auto& alarm : pending_timers)
    if (alarm->cancel()) impl_->finished();
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::stop_token Runtime::stopping() const { return impl_->stop.get_token(); }

}  // namespace kelo
