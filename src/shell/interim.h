#pragma once
// Stand-ins for operations of the shared application state that is being built alongside;
// removed once it lands.

#include "platform/platform.h"

namespace kelo::interim {

// Finds the window "main"; un-minimises, shows and focuses it, ignoring each step's failure.
inline void show_main(platform::App& app) {
  if (!app.has_window("main")) return;
  (void)app.unminimize_window("main");
  (void)app.show_window("main");
  (void)app.focus_window("main");
}

}  // namespace kelo::interim
