#pragma once
// Meeting notes: the user confirms that everyone agreed, the server opens a meeting, and the
// recorder thread "kelo-meeting" takes its own microphone and cuts the audio into parts of at
// most a minute, which the uploader (meeting_upload.h) sends while the meeting goes on. After
// the stop the uploader sends what is left, asks the server for the notes and says how it went.
//
// - `Meetings` is the recorder's record, owned by `MeetingService` and built at start-up with
//   the shared state it reports to: the recording in progress, the state the page and the tray
//   were last told ("meeting-state"), and whether a start is being handled. Its `start`, `stop`
//   and `toggle` are the operations of the commands, the tray item and the shortcut.
// - `record` is the body of the recorder thread; `Pending` collects one part.
// - The voice thread lets its microphone go while a meeting records (`Deps::hold_voice`).
//
// Threads: `start` and `toggle` block (the consent dialog, the server, the microphone opening)
// and run as tasks; `stop` and the state are quick. Locks: `active` before the published state,
// each held only for a copy or one change; events are emitted outside both.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/api.h"
#include "state/update_state.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"
#include "voice/channel.h"
#include "voice/voice.h"

namespace kelo {
class AppState;
}
namespace kelo::platform {
class App;
}

namespace kelo::meeting {

inline constexpr std::string_view kLogTarget = "kelo_desktop_lib::meeting";

// What the page and the tray are told about meetings.
struct MeetingState {
  bool active = false;  // a recording is running
  bool saving = false;  // the recording ended and its upload is still under way
  std::optional<std::string> title;
  std::optional<std::uint64_t> started_ms;  // milliseconds since the Unix epoch
  bool system_audio = false;                // the computer's own sound is never recorded here
  std::optional<std::string> error;         // the last failure to show
  bool operator==(const MeetingState&) const = default;
};

// The server's answer to a new meeting.
struct Started {
  std::string id;
  std::string title;
};

// One recorded part, from the recorder to the uploader.
struct Chunk {
  std::vector<std::int16_t> samples;  // 16 kHz mono
  std::string source;                 // "mic" or "system"
  double offset_s = 0.0;              // from the start of the recording to the part's first block
  std::filesystem::path journal;      // the part's raw file on disk, when the recorder wrote one
};

// How the recorder cuts parts. Tests shorten them.
struct Limits {
  double part_seconds = 60.0;  // a part closes when a block arrives this long after its first
  std::size_t part_samples = 960'000;  // ... or when it holds this many samples
  double stale_seconds = 65.0;         // a part that receives nothing is handed over at this age
  std::size_t min_samples = 16'000;    // shorter parts are dropped
  std::int16_t quiet = 600;            // a part with no sample outside ±quiet is dropped
  std::chrono::milliseconds frame_wait{50};  // the longest wait for one frame
  double journal_seconds = 5.0;              // the part being collected reaches the disk this often
};

// The part being collected for one source. With a journal folder, its samples are appended to
// a raw file there (`journal_file_name`) every `Limits::journal_seconds` and when it is taken,
// so a crash loses at most those seconds; the part names its file.
class Pending {
 public:
  explicit Pending(std::string source, std::filesystem::path journal_folder = {})
      : source_(std::move(source)), folder_(std::move(journal_folder)) {}
  // Adds a block that arrived `now` seconds after the recording started; the part when it is
  // now complete (the source is then empty again).
  std::optional<Chunk> push(std::span<const std::int16_t> block, double now, const Limits& limits);
  // The part collected so far (none when empty); the source is empty afterwards.
  std::optional<Chunk> take();
  std::optional<double> start() const { return start_; }
  std::size_t size() const { return samples_.size(); }

 private:
  void write_journal();

  std::optional<double> start_;
  std::vector<std::int16_t> samples_;
  std::string source_;
  std::filesystem::path folder_;
  std::filesystem::path journal_;  // the current part's raw file, once written
  std::size_t journaled_ = 0;      // samples of the part already in it
  double journaled_at_ = 0.0;
  bool journal_failed_ = false;  // said once per recording
};

// The hand-over test: long enough, and louder than room noise somewhere.
bool worth_sending(const Chunk& chunk, const Limits& limits);

// Milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_ms();

// A meeting id the server gave, usable as a folder name: 1 to 128 of A-Z a-z 0-9 "-" "_".
bool is_safe_id(std::string_view id);

// ---- texts ------------------------------------------------------------------------------------
inline constexpr std::string_view kWaitForUpdate =
    "Wait for the desktop update before starting a meeting.";
inline constexpr std::string_view kAlreadyStarting = "A recording request is already open.";
inline constexpr std::string_view kAlreadyTakingNotes = "Kelo is already taking notes.";
inline constexpr std::string_view kNotStarted = "Recording was not started.";
inline constexpr std::string_view kRecorderStopped = "The recorder stopped unexpectedly.";
inline constexpr std::string_view kBadMeetingId =
    "Kelo's server answered with a meeting it can't record into.";
inline constexpr std::string_view kConsentTitle = "Start meeting recording?";
inline constexpr std::string_view kConsentText =
    "Kelo will record your microphone and upload audio to your Kelo server and its speech "
    "provider for transcription. Have all participants agreed?";
inline constexpr std::string_view kConsentYes = "Start recording";
inline constexpr std::string_view kConsentNo = "Cancel";
inline constexpr std::string_view kToggleFailedTitle = "Couldn't take meeting notes";
inline constexpr std::string_view kSystemAudioNote =
    "Recording system audio isn't supported on this platform yet.";

// ---- what a meeting needs from the rest of the application ------------------------------------
struct Deps {
  // Tells the voice thread that a meeting records (true) or has let the microphone go (false).
  // Unset: tells the voice thread that `voice` gives, when there is one.
  std::function<void(platform::App&, bool)> hold_voice;
  // The voice thread's handle, null while it is not running.
  std::function<std::shared_ptr<voice::Voice>()> voice;
  // The consent question; true only for "Start recording". Unset: the desktop's yes/no dialog.
  std::function<Result<bool>(platform::App&)> consent;
  // The updater's flags: a start is refused while an update installs. Unset: none does.
  std::shared_ptr<const updates::Updates> updates;
  Limits limits;
  // The waits after the first, second and third failed upload of a part.
  std::array<Clock::Duration, 3> retry_waits{std::chrono::seconds(1), std::chrono::seconds(3),
                                             std::chrono::seconds(9)};
  // Tests shorten the server's time limits.
  std::optional<api::TimeLimits> time_limits;
};

// One recording from its start to the end of its upload: what stops it and what must be joined.
struct Run {
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  std::string id;
  std::filesystem::path folder;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> mic_lost = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<api::Abort> abort = std::make_shared<api::Abort>();
  std::stop_source quit;  // the application is ending: no more waiting, parts go to disk
  std::thread recorder;
};

// The recording in progress.
struct Active {
  std::string id;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The kinds of change `publish` applies.
struct Change {
  enum class Kind { Started, Ended, Saved, Error } kind;
  std::optional<std::string> text;  // the title (Started) or the error (Saved, Error)
  bool system_audio = false;

  static Change started(std::string title, bool system_audio) {
    return {Kind::Started, std::move(title), system_audio};
  }
  static Change ended() { return {Kind::Ended, std::nullopt, false}; }
  static Change saved(std::optional<std::string> error) {
    return {Kind::Saved, std::move(error), false};
  }
  static Change error(std::string text) { return {Kind::Error, std::move(text), false}; }
};

class Meetings {
 public:
  // `state` is what a meeting reports to (the tray, the page, the session, the brief poller); it
  // lasts until the runtime has drained, past every start and upload.
  explicit Meetings(AppState& state, Deps deps = {}) : state_(state), deps_(std::move(deps)) {}
  Meetings(const Meetings&) = delete;
  Meetings& operator=(const Meetings&) = delete;
  ~Meetings();

  MeetingState state() const;
  bool is_active() const;
  // Starting, recording or saving: quitting or updating now would lose the meeting.
  bool busy() const;

  const Deps& deps() const { return deps_; }
  AppState& app_state() const { return state_; }

  // Asks for consent, opens the meeting on the server and starts the recorder and its uploader.
  Result<MeetingState> start(const std::optional<std::string>& title);
  // Ends the recording in progress (its upload goes on); the state either way.
  MeetingState stop();
  // The tray and the shortcut: stops a recording, or starts one and tells a failure in a
  // notification and the published error.
  void toggle();
  // Applies one change to the published state, then sets the tray and emits "meeting-state".
  void publish(const Change& change);

  // Ends whatever runs (the recorder stops, uploads give up and keep their parts on disk) and
  // waits for it, briefly. Idempotent; later starts are refused.
  void shut_down();
  bool shutting_down() const { return quitting_.load(); }

  // ---- used by start, stop and the uploader -----------------------------------------------
  mutable std::mutex active_mutex;
  std::optional<Active> active;
  mutable std::mutex state_mutex;
  MeetingState published;
  std::atomic<bool> starting{false};

  // The run being recorded or uploaded (one at most); the uploader drops it when done.
  // The requests of a start in progress, given up when the application ends.
  std::shared_ptr<api::Abort> start_abort();
  void begin_run(std::shared_ptr<Run> run);
  void end_run(const std::shared_ptr<Run>& run);
  std::shared_ptr<Run> current_run() const;

 private:
  AppState& state_;
  Deps deps_;
  std::atomic<bool> quitting_{false};
  mutable std::mutex run_mutex_;
  std::condition_variable run_done_;
  std::shared_ptr<Run> run_;
  std::shared_ptr<api::Abort> start_abort_;
};

// Tells the voice thread that a meeting records (it lets its microphone go) or has ended.
void hold_voice(platform::App& app, const Deps& deps, bool on);

// The consent dialog (or `Deps::consent`): true only when the user chose "Start recording".
bool recording_consent(platform::App& app, const Deps& deps);

// A desktop notification; a failure is only logged.
void notify(platform::App& app, std::string_view title, std::string_view body);

// How the recorder ended.
enum class Ending { Stopped, MicrophoneLost, FramesEnded };

// The recorder thread's start result: started (system audio false), or why not.
using StartResult = Result<bool>;

// The body of "kelo-meeting": opens the microphone, answers `ready`, then collects parts until
// `stop` is raised or the microphone is lost, sending every part worth keeping on `parts`. With
// a `journal_folder`, each part reaches the disk as it is recorded (`Pending`).
Ending record(const std::optional<std::string>& input_device,
              const std::optional<std::string>& output_device,
              std::shared_ptr<std::atomic<bool>> stop, voice::Sender<StartResult> ready,
              voice::Sender<Chunk> parts, const Limits& limits,
              const std::filesystem::path& journal_folder = {});

}  // namespace kelo::meeting

namespace kelo::json {
template <>
struct Record<meeting::MeetingState> {
  static constexpr auto fields =
      std::tuple{field("active", &meeting::MeetingState::active),
                 field("saving", &meeting::MeetingState::saving),
                 field("title", &meeting::MeetingState::title, Absent::None),
                 field("started_ms", &meeting::MeetingState::started_ms, Absent::None),
                 field("system_audio", &meeting::MeetingState::system_audio),
                 field("error", &meeting::MeetingState::error, Absent::None)};
};
template <>
struct Record<meeting::Started> {
  static constexpr auto fields =
      std::tuple{field("id", &meeting::Started::id), field("title", &meeting::Started::title)};
};
}  // namespace kelo::json
