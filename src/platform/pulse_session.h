#pragma once
// One connection to the sound server (libpulse): one threaded main loop with one context, for
// every part that talks to the server (capture and playback, media volume and mute). Its loop
// thread is "the system's audio thread": stream and query callbacks run there with the loop's
// lock held. Every other thread takes the lock (Session::Lock) before touching the context or a
// stream, and waits with Session::wait_until or Session::finish.
//
// Each user opens its own session and drops it when done: no connection is shared, so there is
// no process-wide audio state to start or tear down. Opening and the queries block (at most
// kTimeout each): never on the main thread.
//
// Devices are shown to the user by their description; the server's own name (`id`) is what a
// stream connects to.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelo::platform::pulse {

struct DeviceEntry {
  std::string id;                   // the server's name of the device
  std::optional<std::string> name;  // its description; none when it has none
  bool is_monitor = false;          // a source that only listens to a sink
  pa_sample_spec sample_format{};
  pa_channel_map map{};
};

struct ServerDefaults {
  std::optional<std::string> source;  // server names of the default devices
  std::optional<std::string> sink;
};

inline constexpr std::chrono::milliseconds kTimeout{5000};

class Session {
 public:
  // Connects to the sound server the environment names (never starts one). The failure's
  // sentence is the server's error text, e.g. "Connection refused".
  static Result<std::shared_ptr<Session>> connect();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  class Lock {
   public:
    explicit Lock(Session& s) : loop_(s.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }

  // Under the lock: waits for loop signals until `done` holds, the connection fails or
  // `timeout` passes. True when `done` held.
  bool wait_until(Lock& lock, const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = kTimeout);
  // Under the lock: the text of the context's last error.
  std::string error_text() const;
  // Under the lock: whether the connection still stands.
  bool is_connected() const;
  // Wakes every waiter (from a callback on the loop thread).
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
  // Under the lock: runs the operation to its end and drops it; false when it was not made,
  // failed or took longer than kTimeout.
  bool finish(Lock& lock, pa_operation* op);

  // Blocking queries (not on the loop thread, not under the lock). Failures carry the
  // server's error text as their sentence.
  Result<ServerDefaults> defaults();
  Result<std::vector<DeviceEntry>> sources();
  Result<std::vector<DeviceEntry>> sinks();
  Result<DeviceEntry> source(const std::string& id);
  Result<DeviceEntry> sink(const std::string& id);

 private:
  Session() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace kelo::platform::pulse
