#pragma once
// The single-instance guard. With a session bus the program is a GtkApplication with the
// identifier as its bus name: a second launch activates the first over D-Bus and ends. Without a
// session bus it holds an exclusive lock on a file in the user's runtime folder and listens on
// a Unix socket beside it; a second launch finds the lock taken, connects to the socket and ends.
//
// Main thread only; create after GTK is initialised.

#include <functional>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace kelo::platform::gtk {

class InstanceGuard {
 public:
  enum class Role { Primary, Secondary };

  // Primary: the returned guard calls `on_second_instance` (main thread) for each later launch
  // until it is destroyed. Secondary: the running instance has been told; the guard is empty.
  static Result<std::pair<Role, std::unique_ptr<InstanceGuard>>> acquire(
      std::string_view identifier, std::function<void()> on_second_instance);

  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // True when the guard runs on the lock file and socket instead of the session bus.
  bool uses_lock_file() const;

  // Runs the main loop until quit() (the application's own loop on the session bus, so that it
  // leaves the bus in order when it ends).
  void run();
  // Ends run(); main thread.
  void quit();

 private:
  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::platform::gtk
