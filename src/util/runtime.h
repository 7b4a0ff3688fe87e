#pragma once
// The async runtime: a few worker threads for tasks and timers (slow commands, background
// loops) and a separate pool for work that blocks (playback, dialogs, computer tasks), so a
// blocked job never starves the workers. GTK work never runs here: use platform::App::run_on_main.
//
// Thread-safe. Ending the program is two steps: `shut_down` refuses new jobs, cancels every
// timer and asks long jobs to stop (`stopping`), so a loop that re-arms itself ends instead of
// being waited for; destroying the runtime then stops the workers and joins every thread, and
// jobs still queued are dropped.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "util/clock.h"

namespace kelo {

class Timer;

class Runtime {
 public:
  explicit Runtime(int workers = 4, int blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // After shut_down these drop the job (a timer then never fires).
  void spawn(std::function<void()> job);
  void spawn_blocking(std::function<void()> job);
  // Runs `job` on a worker once `delay` has passed on `clock`, unless the returned timer is
  // cancelled first. This is the program's one way to do something later: on a fake clock it
  // fires when the test advances time, and shut_down cancels it, so no wait outlasts a quit.
  std::shared_ptr<Timer> after(Clock& clock, Clock::Duration delay, std::function<void()> job);

  asio::io_context& io();
  // Waits until no job is queued or running on either pool (tests).
  void drain();
  // The same, for at most `limit`; true when everything finished.
  bool drain_for(std::chrono::steady_clock::duration limit);

  // Refuses new jobs and timers from now on, cancels the pending timers and requests
  // `stopping`. Jobs already queued or running still finish. Idempotent.
  void shut_down();
  bool is_shut_down() const;
  // Requested by shut_down: long jobs (a sleep, a wait) pass it on to end promptly.
  std::stop_token stopping() const;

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
