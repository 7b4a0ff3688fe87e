#pragma once
// The interfaces through which the shell and the features reach each other: the voice thread
// and its player, the wake phrase and voice files, meetings, the computer-task loop, and the
// conversation side's background loops. They live here, below every feature, so that a feature
// can call another without including it; the entry (app/) builds the real implementations with
// what each uses and gives the record to the set-up hook, which builds the shared state with it:
//
//   auto parts = std::make_shared<Subsystems>(Subsystems{voice, wake, meetings, computer,
//                                                         background, update_flags});
//
// The shell is handed the record and calls the interfaces; the features below it reach a peer
// through `AppState::parts()`. Every member is set: a missing one is a bug. Each is handed the
// shared state once, at start-up (`install`), before any other call, and keeps it.
//
// Shutdown: app/run.cpp calls every `shut_down` once, in the order its comment gives, when
// Kelo quits; each ends its own threads, timers and requests and never starts them again.
//
// Threads: every method may be called from any thread and must not block unless it says so;
// slow work goes to the implementation's own thread or the async runtime.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/records.h"
#include "state/modes.h"
#include "state/update_state.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo::api {
class Abort;
}

namespace kelo {

class AppState;

// The voice thread ("kelo-voice"), the speech player it owns and reading aloud.
class VoiceControl {
 public:
  virtual ~VoiceControl() = default;
  // Keeps the shared state; at start-up, right after it is built.
  virtual void install(platform::App& app, AppState& state) = 0;
  // Starts the voice thread in `mode` with the chosen microphone and sets the speaker. Once, at
  // start-up, after the shared state is built.
  virtual void spawn(platform::App& app, modes::VoiceMode mode,
                     const std::optional<std::string>& input_device,
                     const std::optional<std::string>& output_device) = 0;
  // Opens a turn (the shortcut, the tray, the page). A failure is the sentence the page shows.
  virtual Status start_listening(platform::App& app) = 0;
  virtual void cancel_listening(platform::App& app) = 0;
  virtual void set_mode(platform::App& app, modes::VoiceMode mode) = 0;
  virtual Status mic_test(platform::App& app, bool on) = 0;
  // The microphone of later turns (none = the system default), and the speaker of later
  // playback (a name that is blank after trimming = the system default).
  virtual void set_input_device(platform::App& app, const std::optional<std::string>& name) = 0;
  virtual void set_output_device(platform::App& app, const std::string& name) = 0;
  // Ends the reply being spoken (the thread's own speech and the player).
  virtual void stop_speaking(platform::App& app) = 0;
  // The player alone: stop; pause or resume what plays, true when this call paused (resumed)
  // something.
  virtual void stop_playback(platform::App& app) = 0;
  virtual bool pause_playback(platform::App& app) = 0;
  virtual bool resume_playback(platform::App& app) = 0;
  // No turn, read-aloud or meeting is under way and the assistant is awake: a spoken
  // announcement may be planned.
  virtual bool idle(platform::App& app) = 0;
  // Encoded speech of a news announcement, played only if the thread is still idle when it
  // arrives (else dropped without a word).
  virtual void announce(platform::App& app, std::string audio) = 0;
  // The read-aloud commands; each blocks for the server (run them as tasks).
  virtual Status speak_text(platform::App& app, std::string_view text) = 0;
  virtual Status preview_voice(platform::App& app, const Json& choices) = 0;
  virtual Result<Json> voice_options(platform::App& app, std::string_view page_token) = 0;
  virtual Result<Json> save_voice(platform::App& app, const Json& choices) = 0;
  // Quitting: ends the voice thread and any playback, before the runtime and windows go.
  virtual void shut_down() = 0;
};

// The wake-phrase detector, its loader and the voice files it needs.
class WakeControl {
 public:
  virtual ~WakeControl() = default;
  // Keeps the shared state; at start-up, right after it is built.
  virtual void install(platform::App& app, AppState& state) = 0;
  // Starts the loader as a background task: (re)loads the detector for the current name.
  virtual void start_loader(platform::App& app) = 0;
  // The phrase the detector would choose for `name` when every word is accepted.
  virtual std::string phrase_text(std::string_view name) = 0;
  // The voice files in `root` are complete.
  virtual bool assets_ready(const std::filesystem::path& root) = 0;
  // The `prepare_voice` command: fetches and installs the missing voice files, then loads the
  // detector. Blocks (a task on the async runtime).
  virtual Status prepare_voice(platform::App& app) = 0;
  // Quitting: ends a download and the loader's waits, before the runtime goes.
  virtual void shut_down() = 0;
};

// The meeting recorder.
class MeetingControl {
 public:
  virtual ~MeetingControl() = default;
  // Keeps the shared state and sends on what an earlier run left unsent; at start-up, right
  // after the state is built.
  virtual void install(platform::App& app, AppState& state) = 0;
  // A meeting is starting, being recorded or having its notes saved: quitting or updating now
  // would lose it.
  virtual bool busy(platform::App& app) = 0;
  // The tray item and the shortcut: stops a recording or starts one (runs on the async runtime).
  virtual void toggle(platform::App& app) = 0;
  // The page's commands; each answers the meeting's state record.
  virtual Result<Json> start(platform::App& app, const std::optional<std::string>& title) = 0;
  virtual Json stop(platform::App& app) = 0;
  virtual Json state(platform::App& app) = 0;
  // Quitting: ends a recording and its upload (what is not sent stays on disk); waits at most
  // a second.
  virtual void shut_down() = 0;
};

// The computer-task loop.
class ComputerControl {
 public:
  virtual ~ComputerControl() = default;
  // Keeps the shared state; at start-up, right after it is built.
  virtual void install(platform::App& app, AppState& state) = 0;
  // Ends a running loop and starts a new one when signed in with access on.
  virtual void kick(platform::App& app) = 0;
  // The person's answer to the approval card `id`; an unknown id is ignored.
  virtual void answer(std::string_view id, bool yes) = 0;
  // The recent activity, newest first, as the page shows it.
  virtual Json activity() = 0;
  // The approval cards still awaiting an answer, as "computer-approval" carried them.
  virtual Json pending_cards() = 0;
  // Quitting: ends every loop (waits end, requests in flight are abandoned) and every command
  // still running. Final.
  virtual void shut_down() = 0;
};

// The conversation side's background loops and its requests in flight.
class BackgroundControl {
 public:
  virtual ~BackgroundControl() = default;
  // Keeps the shared state; at start-up, right after it is built.
  virtual void install(platform::App& app, AppState& state) = 0;
  // The brief poller and the agent-name refresh, started once at start-up.
  virtual void start_briefs(platform::App& app) = 0;
  virtual void start_agent_name(platform::App& app) = 0;
  // A meeting's notes were asked for: a few extra brief passes soon, so the notes do not wait
  // for the next regular pass.
  virtual void briefs_soon(platform::App& app) = 0;
  // A new sign-in: the names, then one brief pass, on the async runtime.
  virtual void after_sign_in(platform::App& app) = 0;
  // The account's names for the page. The first ask soon after an agent-name pass, in the same
  // session, is answered with that pass's names. Blocks for the server (a task).
  virtual Result<api::UserInfo> user_info(platform::App& app) = 0;
  // Whole seconds since start-up, 0 before it is recorded.
  virtual std::uint64_t uptime_s(platform::App& app) const = 0;
  // Aborted once Kelo is closing: every request of the conversation side abandons itself on it.
  virtual std::shared_ptr<api::Abort> closing() const = 0;
  // Kelo is closing: the loops stop and the conversation side's requests in flight are given
  // up, so nothing holds the runtime's shutdown. Nothing starts again afterwards.
  virtual void shut_down() = 0;
};

struct Subsystems {
  std::shared_ptr<VoiceControl> voice;
  std::shared_ptr<WakeControl> wake;
  std::shared_ptr<MeetingControl> meetings;
  std::shared_ptr<ComputerControl> computer;
  std::shared_ptr<BackgroundControl> background;
  // Whether an update is being installed and whether Kelo is quitting, shared with the updater.
  std::shared_ptr<updates::Updates> updates;
};

}  // namespace kelo
