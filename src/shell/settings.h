#pragma once
// The settings operations that start-up and the tray share with the settings page: the voice
// mode, launch at login and the global shortcuts; the settings page's one change of the
// preferences; and the reset of the computer's data with the wipe it leaves for the next start.
//
// Threads: main thread (set-up, the tray menu and the settings commands), except where a
// function says otherwise.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state/modes.h"
#include "state/prefs.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo {

class AppState;
struct Shell;

// Stores the mode, tells the voice thread, ticks the mode's tray entry and unticks the others,
// reloads the wake-phrase detector and publishes the voice status. All of it also when the mode
// did not change.
void set_voice_mode(AppState& state, modes::VoiceMode mode);

// Turns launch at login on or off; a failure is only logged ("autostart: {}").
void apply_autostart(platform::App& app, bool on);

// Makes `shortcut` the talk shortcut: unregisters every shortcut of the application, registers
// this one and, unless it is the meeting shortcut itself, the meeting shortcut too (whose
// failure is only logged, "meeting hotkey: {}"). Fails with "That shortcut isn't valid: {}" or
// "Couldn't use that shortcut (another app may own it): {}". A press reaches `on_shortcut`.
Status register_hotkey(Shell& shell, std::string_view shortcut);

// The shortcuts the application has registered, so that all of them can be unregistered.
struct RegisteredShortcuts {
  std::mutex mutex;
  std::vector<std::string> accelerators;
};

// Applies each change of `update` to the running system (shortcut first, then launch at login,
// voice mode, microphone, speaker), stores the changed preferences and restarts the
// computer-task loop when the computer's access changed. A shortcut that cannot be used fails
// the whole call with nothing else applied; the shortcut that worked before stays registered,
// or, when that one cannot be registered either, the default one, and the sentence says so.
Result<prefs::Prefs> set_prefs(Shell& shell, AppState& state, const PrefsUpdate& update);

// What the user is told after a rejected shortcut when the previous one could not be restored.
inline constexpr std::string_view kShortcutFellBack =
    " Kelo is using the default shortcut, CommandOrControl+Shift+Space, until you choose another.";

// The file that asks the next start to wipe this computer's data, and the text it holds: the
// whole wipe, or only the sign-in in the keychain (left over when the keychain could not be
// reached while the rest was wiped).
inline constexpr std::string_view kResetMarker = "reset.pending";
inline constexpr std::string_view kResetWhole = "reset";
inline constexpr std::string_view kResetKeychainOnly = "keychain";

inline constexpr std::string_view kResetDuringMeeting =
    "Finish saving your meeting before resetting this computer.";
inline constexpr std::string_view kResetDuringVoiceDownload =
    "Wait for the voice download to finish before resetting.";
inline constexpr std::string_view kResetDuringUpdate =
    "Wait for the update to finish installing before resetting this computer.";

// Refused while a meeting is starting, recorded or saved, while the voice files download or
// while an update is installed. Otherwise turns launch at login off, deletes the sign-in, writes
// the marker and restarts (no answer reaches the page then). Blocks on the keychain: run it on
// a worker.
Status reset_computer(AppState& state);

// What a start finds of an earlier reset.
enum class PendingReset {
  None,          // no marker: nothing to do
  Done,          // the wipe ran to its end and the marker is gone
  KeychainLeft,  // everything but the keychain's sign-in is wiped; the marker stays for that
};

// Start-up: completes the wipe that "reset.pending" in `data_dir` asks for (the keychain item,
// "vosk", "meetings", "state.json", "state.json.tmp", then the marker). A keychain that cannot
// be reached does not block the start: the rest is wiped, and the marker is kept for the
// keychain step alone (a stored sign-in must then not be used). A file that cannot be removed
// fails the start, with the marker left for the next try.
Result<PendingReset> complete_pending_reset(platform::App& app,
                                            const std::filesystem::path& data_dir);

}  // namespace kelo
