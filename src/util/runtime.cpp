#include "util/runtime.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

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

  explicit Impl(int blocking_threads) : blocking(static_cast<std::size_t>(blocking_threads)) {}

  // Counts queued jobs so drain() knows when everything has run.
  std::function<void()> tracked(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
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
      std::lock_guard lock(mutex);
      if (--pending == 0) idle.notify_all();
    };
  }
};

Runtime::Runtime(int workers, int blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads)) {
  for (int i = 0; i < workers; ++i) impl_->workers.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->blocking.stop();
  impl_->blocking.join();
}

void Runtime::spawn(std::function<void()> job) {
  asio::post(impl_->io, impl_->tracked(std::move(job)));
}

void Runtime::spawn_blocking(std::function<void()> job) {
  asio::post(impl_->blocking, impl_->tracked(std::move(job)));
}

std::shared_ptr<Timer> Runtime::after(std::chrono::steady_clock::duration delay,
                                      std::function<void()> job) {
  auto timer = std::make_shared<AsioTimer>(impl_->io);
  timer->timer_.expires_after(delay);
  timer->timer_.async_wait(
      [timer, job = impl_->tracked(std::move(job)), impl = impl_.get()](const std::error_code& ec) {
        if (!ec) {
          job();
          return;
        }
        // Cancelled: the job never runs, but it was counted.
        std::lock_guard lock(impl->mutex);
        if (--impl->pending == 0) impl->idle.notify_all();
      });
  return timer;
}

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::drain() {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [&] { return impl_->pending == 0; });
}

}  // namespace kelo
