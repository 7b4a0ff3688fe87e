#pragma once
// What start-up, the window, tray and shortcut handlers and the command table ask of parts that
// are still to come: the voice thread, meetings, the computer-task loop's state and the
// background loops of the server client. (The shared operations' own needs are in hooks.h.)
// Each member starts as a working default, so the application runs before those parts exist;
// a part that lands sets its members where run.cpp builds the hooks.
//
// Threads: every hook may be called from any thread and must not block the main thread.

#include <functional>
#include <optional>
#include <string>

#include "shell/modes.h"

namespace kelo::platform {
class App;
}

namespace kelo {

struct ShellHooks {
  // ---- meetings ----
  // A meeting is being recorded or its notes are still being saved: quitting now would lose it.
  std::function<bool(platform::App&)> meeting_busy = [](platform::App&) { return false; };
  // `meeting::toggle` as a task on the async runtime: stops a recording or starts one.
  std::function<void(platform::App&)> toggle_meeting = default_toggle_meeting;

  // ---- the voice thread (its command channel and player) ----
  // `voice::Voice::spawn` with the mode and microphone, `player::Player::set_output` with the
  // speaker, and the registration of the `voice::Voice` handle.
  std::function<void(platform::App&, modes::VoiceMode mode,
                     const std::optional<std::string>& input_device,
                     const std::optional<std::string>& output_device)>
      spawn_voice = [](platform::App&, modes::VoiceMode, const std::optional<std::string>&,
                       const std::optional<std::string>&) {};
  // `Cmd::SetMode`, `Cmd::CancelListening`, `Cmd::MicTest`; send failures are ignored.
  std::function<void(platform::App&, modes::VoiceMode)> set_mode = [](platform::App&,
                                                                      modes::VoiceMode) {};
  std::function<void(platform::App&)> cancel_listening = [](platform::App&) {};
  std::function<void(platform::App&, bool on)> mic_test = [](platform::App&, bool) {};

  // ---- start-up ----
  // Registers `meeting::Meetings` and `computer::Computer`, in that order, right after AppState.
  std::function<void(platform::App&)> register_meetings = [](platform::App&) {};
  std::function<void(platform::App&)> register_computer = [](platform::App&) {};
  // Start the brief poller and the agent-name refresh as background tasks.
  std::function<void(platform::App&)> start_briefs_loop = [](platform::App&) {};
  std::function<void(platform::App&)> start_agent_name_loop = [](platform::App&) {};

  // Until meetings exist, the tray item and the shortcut say so in a notification.
  static void default_toggle_meeting(platform::App& app);
};

// The registered hooks, or the defaults when none are registered.
const ShellHooks& shell_hooks(platform::App& app);

}  // namespace kelo
