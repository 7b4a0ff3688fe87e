#include "shell/shell_hooks.h"

#include <memory>

#include "platform/platform.h"
#include "shell/commands.h"

namespace kelo {

void ShellHooks::default_toggle_meeting(platform::App& app) {
  (void)app.notify("Kelo", commands::kNotInThisBuild);
}

const ShellHooks& shell_hooks(platform::App& app) {
  static const ShellHooks defaults;
  if (auto registered = app.try_state<ShellHooks>()) return *registered;
  return defaults;
}

}  // namespace kelo
