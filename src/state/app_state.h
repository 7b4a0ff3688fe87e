#pragma once
// AppState: the one shared record of the running application (who is signed in, the
// preferences and their file, the request in flight, what the page is told about voice, and
// the values the voice, brief and read-aloud code hand to each other), with the platform and the
// subsystems it was built with, and the small operations every subsystem uses on top of it and
// the quick command bodies that are only a few lines.
//
// The set-up hook builds the one AppState with the platform and the subsystems the entry made,
// and hands it to each subsystem (`install`) and to the commands; nobody looks it up. A feature
// reaches another only through `parts()`, the interfaces of state/subsystems.h.
//
// Locks: every field but `prefs_path` and `wake_loading` has a lock of its own (not recursive),
// held only for one copy or one update. The request lock is taken before the preferences lock
// (a voice reply is applied inside `requests.if_current`); no other two locks are ever held
// together, except that `publish_voice_status` emits while it holds the voice-status lock.
// Events never wait for the main thread: emit() only queues them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/api.h"
#include "state/auth.h"
#include "state/modes.h"
#include "state/prefs.h"
#include "state/prefs_writer.h"
#include "state/requests.h"
#include "state/subsystems.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo {

// A value behind its own plain mutex.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `fn(value)` under the lock and returns what it returns.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  template <class Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The wake-phrase detector that the voice thread holds: the agent name it was built for and
// its phrase (text and note), as the wake-phrase loader stores them.
struct LoadedWake {
  std::string agent_name;
  std::string phrase_text;
  std::optional<std::string> phrase_note;

  bool operator==(const LoadedWake&) const = default;
};

// Tray menu items that other parts change, set by the set-up hook once the tray exists (users
// skip the tray change while they are not set).
struct TrayModes {
  std::vector<std::pair<modes::VoiceMode, std::string>> items = {
      {modes::VoiceMode::Push, "mode_push"},
      {modes::VoiceMode::Wake, "mode_wake"},
      {modes::VoiceMode::Handsfree, "mode_handsfree"}};
};

inline constexpr std::string_view kSignInFirst = "Sign in to Kelo first.";
inline constexpr std::string_view kDefaultAgentName = "Kelo";

class AppState {
 public:
  AppState(platform::App& app, std::filesystem::path prefs_path, prefs::Prefs prefs,
           std::optional<auth::Session> session, std::shared_ptr<const Subsystems> parts);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // A new server client for the session, or "Sign in to Kelo first.". Nothing is cached.
  Result<api::Client> client() const;
  // A copy of the preferences.
  prefs::Prefs prefs() const;
  // The preferences' agent_name as stored when it is not blank, else "Kelo".
  std::string agent_name() const;
  // The one way to change the preferences: applies `change` and queues the file's save while
  // holding the preferences lock, so writes follow the order of the changes; the save itself
  // runs on the preferences writer's thread. A failed save is logged ("couldn't save prefs:
  // {}"); the change stays in memory. Returns a copy of the result.
  prefs::Prefs update_prefs(const std::function<void(prefs::Prefs&)>& change);
  // Waits until the changes made so far are in the file.
  void flush_prefs();
  // The platform the application runs on.
  platform::App& app() const { return app_; }
  // The subsystems the entry built, every member set.
  const Subsystems& parts() const { return *parts_; }

  requests::Requests requests;
  Locked<std::optional<auth::Session>> session;
  const std::filesystem::path prefs_path;
  Locked<modes::VoiceStatus> voice_status;
  Locked<std::optional<LoadedWake>> wake;
  Locked<modes::Rest> rest{modes::Rest::Awake};
  Locked<std::optional<std::string>> voice_reason;
  // The briefs kept by the brief poller, as the server's notice records (JSON objects).
  Locked<std::vector<Json>> briefs;
  // The playback reservation of the text being read aloud.
  Locked<std::optional<std::uint64_t>> read_aloud;
  std::atomic<bool> wake_loading{false};
  // The tray's listen item, whose text follows the rest state; none until the set-up hook has
  // made the tray, which happens after the voice thread starts.
  Locked<std::optional<std::string>> tray_listen;
  Locked<std::optional<std::string>> tray_meeting;
  Locked<std::optional<TrayModes>> tray_modes;

 private:
  platform::App& app_;
  const std::shared_ptr<const Subsystems> parts_;
  mutable std::mutex prefs_mutex_;
  prefs::Prefs prefs_;
  prefs::Writer prefs_writer_{prefs_path};
};

// White space trimmed off both ends (Unicode white space, as names from the server may have).
std::string_view trim_white_space(std::string_view text);

// The user's sentence for a server error; an ended session signs the user out first.
std::string fail(AppState& state, const api::ApiError& error);
// Forgets the session: keychain item (failures ignored), session, current conversation, the
// briefs and their watermark; emits
// "session-expired" and restarts the computer-task loop (which, signed out, starts none).
void signed_out(AppState& state);
// Un-minimises, shows and focuses the main window when it exists; failures are ignored.
void show_main(platform::App& app);
// The tray's meeting item text and the tooltip while a meeting is (not) being recorded.
void set_meeting_tray(AppState& state, bool recording);
// The folder "vosk" in the application-data folder; none when that folder is unknown.
std::optional<std::filesystem::path> voice_root(platform::App& app);
bool is_reading_aloud(AppState& state);

// Quick command bodies: each runs on the main thread when the dispatcher calls it.
namespace cmd {
// Forgets the session; a keychain that kept the token fails with the sentence that says so.
Status sign_out(AppState& state);
// "Sign in to Kelo first." while signed out (nothing is sent to the voice thread).
Status start_listening(AppState& state);
modes::VoiceStatus voice_status(AppState& state);
std::vector<Json> latest_briefs(AppState& state);
prefs::Prefs get_prefs(AppState& state);
void stop_speaking(AppState& state);
void pause_speaking(AppState& state);
void resume_speaking(AppState& state);
}  // namespace cmd

}  // namespace kelo
