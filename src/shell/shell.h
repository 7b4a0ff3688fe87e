#pragma once
// What the shell keeps for the whole run: the subsystems the entry built, the shared state once
// set-up has built it, and the shell's own records (the greeting, what the tray's character
// shows, the registered shortcuts). run() owns the one Shell and hands it to the set-up hook, the
// desktop's callbacks and the dispatcher; a command reaches it through its call. Nothing looks
// it up.
//
// Threads: `state` is set once, by set-up on the main thread, before any window or tray exists;
// the callbacks and the dispatcher read it on the main thread, and tasks are handed the pointer.

#include <memory>

#include "shell/greeting.h"
#include "shell/native_presence.h"
#include "shell/settings.h"
#include "state/subsystems.h"
#include "util/clock.h"

namespace kelo::platform {
class App;
}

namespace kelo {

class AppState;

struct Shell {
  Shell(platform::App& app_in, std::shared_ptr<const Subsystems> parts_in, Clock::Instant now)
      : app(app_in), parts(std::move(parts_in)), presence(now) {}
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  platform::App& app;
  const std::shared_ptr<const Subsystems> parts;
  std::shared_ptr<AppState> state;  // none until set-up has built it
  greeting::Greeting greeting;
  native_presence::NativePresence presence;
  RegisteredShortcuts shortcuts;
};

}  // namespace kelo
