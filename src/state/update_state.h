#pragma once
// Whether an update is being installed, for those who must not overlap with one: the start of a
// meeting refuses while it is set, and so does a reset. Header-only, so that any subsystem can
// read it without linking the updater.
//
// Thread-safe: atomics on managed state.

#include <atomic>
#include <memory>

#include "platform/platform.h"

namespace kelo::updates {

struct Updates {
  std::atomic<bool> installing{false};  // set by one install, cleared when it fails
  std::atomic<bool> stopping{false};    // the application is ending: downloads give up
};

// The application's one `Updates`, registered on first use.
inline Updates& state(platform::App& app) {
  if (auto s = app.try_state<Updates>()) return *s;
  app.manage(std::make_shared<Updates>());
  return app.state<Updates>();
}

}  // namespace kelo::updates
