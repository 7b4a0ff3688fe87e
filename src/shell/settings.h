#pragma once
// The settings operations that start-up and the tray share with the settings page: the voice
// mode, launch at login and the global shortcuts.
//
// Threads: main thread (set-up, the tray menu and the settings commands).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/modes.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo {

// Stores the mode, tells the voice thread, ticks the mode's tray entry and unticks the others,
// reloads the wake-phrase detector and publishes the voice status. All of it also when the mode
// did not change.
void set_voice_mode(platform::App& app, modes::VoiceMode mode);

// Turns launch at login on or off; a failure is only logged ("autostart: {}").
void apply_autostart(platform::App& app, bool on);

// Makes `shortcut` the talk shortcut: unregisters every shortcut of the application, registers
// this one and, unless it is the meeting shortcut itself, the meeting shortcut too (whose
// failure is only logged, "meeting hotkey: {}"). Fails with "That shortcut isn't valid: {}" or
// "Couldn't use that shortcut (another app may own it): {}".
Status register_hotkey(platform::App& app, std::string_view shortcut);

// The shortcuts the application has registered, so that all of them can be unregistered.
struct RegisteredShortcuts {
  std::mutex mutex;
  std::vector<std::string> accelerators;
};

}  // namespace kelo
