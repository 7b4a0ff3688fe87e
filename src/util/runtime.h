#pragma once
// The async runtime: a few worker threads for tasks and timers (slow commands, background
// loops) and a separate pool for work that blocks (playback, dialogs, computer tasks), so a
// blocked job never starves the workers. GTK work never runs here: use platform::App::run_on_main.
//
// Thread-safe. Destroying the runtime stops the workers and joins every thread; jobs still
// queued then are dropped.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

namespace kelo {

class Timer;

class Runtime {
 public:
  explicit Runtime(int workers = 4, int blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> job);
  void spawn_blocking(std::function<void()> job);
  // Runs `job` on a worker after `delay` unless the returned timer is cancelled first.
  std::shared_ptr<Timer> after(std::chrono::steady_clock::duration delay, std::function<void()> job);

  asio::io_context& io();
  // Waits until no job is queued or running on either pool (tests).
  void drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // Safe from any thread; a job already started still finishes.
  virtual void cancel() = 0;
};

}  // namespace kelo
