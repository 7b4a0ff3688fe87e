#pragma once
// What the shell's shared operations ask of parts that live in other subsystems: the
// computer-task loop, the wake-phrase detector and its loader, the voice files, the voice
// thread and the speech player. Each member starts as a working default (a no-op where there is
// nothing to drive yet), so the shell runs and tests before those parts exist; the set-up hook
// registers one `Hooks` with the real functions once they do:
//
//   auto hooks = std::make_shared<Hooks>();
//   hooks->kick_computer = [](platform::App& app) { computer::kick(app); };
//   app.manage(hooks);
//
// Threads: every hook may be called from any thread; a hook must not block on the main thread.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kelo::platform {
class App;
}

namespace kelo {

struct Hooks {
  // `computer::kick`: restarts the computer-task loop (and ends a running one).
  std::function<void(platform::App&)> kick_computer = [](platform::App&) {};
  // Starts `load_wake` as a background task: (re)loads the wake-phrase detector.
  std::function<void(platform::App&)> start_wake_loader = [](platform::App&) {};
  // The text of `kws::WakePhrase::choose` for a name when every word is accepted ("Hey Kelo").
  std::function<std::string(std::string_view name)> wake_phrase_text = default_wake_phrase_text;
  // `assets::ready`: the voice files in `root` are complete.
  std::function<bool(const std::filesystem::path& root)> assets_ready = default_assets_ready;
  // Sends `Cmd::StartListening` / `Cmd::StopSpeaking` to the voice thread (failures ignored).
  std::function<void(platform::App&)> start_listening = [](platform::App&) {};
  std::function<void(platform::App&)> stop_speaking = [](platform::App&) {};
  // The voice thread's player: stop; pause or resume the current playback, true when this call
  // paused (resumed) something.
  std::function<void(platform::App&)> player_stop = [](platform::App&) {};
  std::function<bool(platform::App&)> player_pause = [](platform::App&) { return false; };
  std::function<bool(platform::App&)> player_resume = [](platform::App&) { return false; };

  // "Hey " and the name's words (letters and apostrophes kept, apostrophes trimmed off each
  // word's ends), or "Hey Kelo" for a name without words, the name "Kelo" or one that starts
  // with "hey".
  static std::string default_wake_phrase_text(std::string_view name);
  // Both download markers (".runtime.ok", ".model.ok") exist and "runtime-verified.zip" is a
  // regular file.
  static bool default_assets_ready(const std::filesystem::path& root);
};

// The registered hooks, or the defaults when none are registered.
const Hooks& hooks(platform::App& app);

}  // namespace kelo
