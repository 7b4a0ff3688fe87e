#pragma once
// What the shell asks of the other subsystems: the voice thread and its player, the wake phrase
// and voice files, meetings, the computer-task loop, and the conversation side's background
// loops. Each is an interface; the composition root builds the real implementations and
// registers them once, before set-up, as one `Subsystems` record:
//
//   auto parts = std::make_shared<Subsystems>();
//   parts->computer = std::make_shared<computer::Loop>(...);
//   app.manage(parts);
//
// A member left unset keeps its not-built implementation: every operation a person can ask for
// answers `commands::kNotInThisBuild` (a notification where there is no answer to give), never a
// silent success.
//
// Threads: every method may be called from any thread and must not block; slow work goes to the
// implementation's own thread or the async runtime.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/modes.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo {

// The answer of a feature that is not in this build.
inline constexpr std::string_view kNotInThisBuild = "This part of Kelo isn't in this build yet.";

// The voice thread ("kelo-voice") and the speech player it owns.
class VoiceControl {
 public:
  virtual ~VoiceControl() = default;
  // Starts the voice thread in `mode` with the chosen microphone and sets the speaker. Once, at
  // start-up, after the shared state is registered.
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
  // announcement may be planned. Without a voice thread, never.
  virtual bool idle(platform::App&) { return false; }
  // Encoded speech of a news announcement, played only if the thread is still idle when it
  // arrives (else dropped without a word).
  virtual void announce(platform::App&, std::string /*audio*/) {}
  // Quitting: ends the voice thread and any playback, before the runtime and windows go.
  virtual void shut_down() {}
};

// The wake-phrase detector, its loader and the voice files it needs.
class WakeControl {
 public:
  virtual ~WakeControl() = default;
  // Starts `load_wake` as a background task: (re)loads the detector for the current name.
  virtual void start_loader(platform::App& app) = 0;
  // The phrase `kws::WakePhrase::choose` gives for `name` when every word is accepted.
  virtual std::string phrase_text(std::string_view name) = 0;
  // The voice files in `root` are complete.
  virtual bool assets_ready(const std::filesystem::path& root) = 0;
  // The `prepare_voice` command: fetches and installs the missing voice files, then loads the
  // detector. Blocks (a task on the async runtime). Not built: `commands::kNotInThisBuild`.
  virtual Status prepare_voice(platform::App& app);
  // Quitting: ends a download and the loader's waits, before the runtime goes.
  virtual void shut_down() {}
};

// The meeting recorder.
class MeetingControl {
 public:
  virtual ~MeetingControl() = default;
  // Registers what the recorder keeps on the application; at start-up, right after AppState.
  virtual void install(platform::App& app) = 0;
  // A meeting is starting, being recorded or having its notes saved: quitting or updating now
  // would lose it.
  virtual bool busy(platform::App& app) = 0;
  // The tray item and the shortcut: stops a recording or starts one (runs on the async runtime).
  virtual void toggle(platform::App& app) = 0;
};

// The computer-task loop.
class ComputerControl {
 public:
  virtual ~ComputerControl() = default;
  // Registers what the loop keeps on the application; at start-up, after the meetings.
  virtual void install(platform::App& app) = 0;
  // `computer::kick`: ends a running loop and starts a new one when signed in with access on.
  virtual void kick(platform::App& app) = 0;
};

// The conversation side's background loops.
class BackgroundControl {
 public:
  virtual ~BackgroundControl() = default;
  // The brief poller and the agent-name refresh, started once at start-up.
  virtual void start_briefs(platform::App& app) = 0;
  virtual void start_agent_name(platform::App& app) = 0;
  // A meeting's notes were asked for: a few extra brief passes soon, so the notes do not wait
  // for the next regular pass.
  virtual void briefs_soon(platform::App&) {}
  // Kelo is closing: the loops stop and the conversation side's requests in flight are given
  // up, so nothing holds the runtime's shutdown. Nothing starts again afterwards.
  virtual void stop(platform::App& app) = 0;
};

struct Subsystems {
  std::shared_ptr<VoiceControl> voice;
  std::shared_ptr<WakeControl> wake;
  std::shared_ptr<MeetingControl> meetings;
  std::shared_ptr<ComputerControl> computer;
  std::shared_ptr<BackgroundControl> background;

  // Every member set to its not-built implementation.
  Subsystems();
};

// The registered record, or the not-built one when none is registered.
const Subsystems& subsystems(platform::App& app);

// "Hey " and the name's words (letters and apostrophes kept, apostrophes trimmed off each word's
// ends), or "Hey Kelo" for a name without words, the name "Kelo" or one that starts with "hey".
std::string default_wake_phrase_text(std::string_view name);
// Both download markers (".runtime.ok", ".model.ok") exist and "runtime-verified.zip" is a
// regular file.
bool default_assets_ready(const std::filesystem::path& root);

}  // namespace kelo
