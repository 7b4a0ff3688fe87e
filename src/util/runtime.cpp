#include "util/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.h"

namespace kelo {
namespace {

class AsioTimer final : public Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  void cancel() override {
    // asio timers are not thread-safe: cancel on the timer's own executor.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }
  asio::steady_timer timer_;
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
  std::list<std::weak_ptr<AsioTimer>> timers;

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

std::shared_ptr<Timer> Runtime::after(std::chrono::steady_clock::duration delay,
                                      std::function<void()> job) {
  auto timer = std::make_shared<AsioTimer>(impl_->io);
  auto counted = impl_->tracked(std::move(job));
  if (!counted) return timer;  // shut down: a timer that never fires
  std::list<std::weak_ptr<AsioTimer>>::iterator entry;
  {
    std::lock_guard lock(impl_->mutex);
    entry = impl_->timers.insert(impl_->timers.end(), timer);
  }
  timer->timer_.expires_after(delay);
  // The handler keeps the timer alive until it fires or is cancelled.
  timer->timer_.async_wait(
      [timer, entry, job = std::move(counted), impl = impl_.get()](const std::error_code& ec) {
        {
          std::lock_guard lock(impl->mutex);
          impl->timers.erase(entry);
        }
        if (!ec) {
          job();
          return;
        }
        // Cancelled: the job never runs, but it was counted.
        impl->finished();
      });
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
  std::vector<std::shared_ptr<AsioTimer>> pending_timers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& weak : impl_->timers)
      if (auto timer = weak.lock()) pending_timers.push_back(std::move(timer));
  }
  impl_->stop.request_stop();
  for (auto& timer : pending_timers) timer->cancel();
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::stop_token Runtime::stopping() const { return impl_->stop.get_token(); }

}  // namespace kelo
