#pragma once
// The voice thread's state machine and its microphone supervision.
//
// `Loop` holds everything the thread owns: the phase of the turn, the end-of-turn detector, the
// hands-free trigger, the pre-roll, the wake detector, the rest state and the open microphone.
// `Loop::turn` is one pass of the thread's main loop (commands first, then at most one batch of
// frames); `VoiceThread` runs `Loop::serve` on "kelo-voice" until it is destroyed, which sleeps
// on the command channel whenever no microphone is open. Tests drive a Loop on
// their own thread, with a fake microphone and a fake clock, through `handle` and `turn`.
//
// The outside world is reached through `Env`: the microphone opener, the turn worker and the
// chime, so each can be replaced in tests. Events go to the page through the application; the
// loop is given the shared state when it is built and reaches the platform through it.
//
// Not thread-safe: a Loop is used by one thread. Only `generation`, `presenting` and the idle
// flag are shared (atomics), with the worker and the announcer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "voice/audio.h"
#include "voice/end_of_turn.h"
#include "voice/voice.h"

namespace kelo {
class AppState;
}

namespace kelo::platform {
class App;
}

namespace kelo::voice {

inline constexpr std::string_view kLogTarget = "kelo_desktop_lib::voice";
inline constexpr std::string_view kNothingHeard = "I didn't hear anything, try again.";
inline constexpr std::string_view kDisconnected =
    "The microphone was disconnected — Kelo will pick it up again when it is back.";
inline constexpr std::string_view kCantHear =
    "Kelo can't hear the microphone — check in your desktop's sound settings (Settings → Sound → "
    "Input) that it is allowed, selected and not muted.";

enum class Phase { Idle, Recording, Busy };

// An open microphone as the loop sees it.
class Mic {
 public:
  virtual ~Mic() = default;
  virtual const std::string& device() const = 0;
  // The stream reported an error or lost its device.
  virtual bool failed() const = 0;
};

// An utterance handed to the turn worker.
struct Submission {
  std::vector<std::int16_t> audio;
  std::string request_id;
  player::Player player;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t turn = 0;
  std::shared_ptr<std::atomic<bool>> presenting;
  Sender<Cmd> commands;
  std::uint64_t reservation = 0;
};

// A spoken announcement handed to its own thread.
struct Announcement {
  player::Player player;
  Sender<Cmd> commands;
  std::vector<std::uint8_t> audio;
  std::uint64_t turn = 0;
};

struct Env {
  std::function<Result<std::unique_ptr<Mic>>(Sender<audio::Frame> frames,
                                             const std::optional<std::string>& device)>
      open_mic;
  std::function<std::optional<std::string>()> default_input_name;
  std::function<void(Submission)> submit;
  std::function<void(Announcement)> announce;
  std::function<void(const player::Player&)> chime;

  // The sound server's microphones, the real turn worker on the app's runtime, the real chime.
  static Env real(AppState& state);
};

class Loop {
 public:
  static constexpr std::size_t kBacklogFrames = 48;  // 1.5 s behind: skip ahead
  static constexpr std::size_t kBacklogKeep = 16;    // 0.5 s kept
  static constexpr std::uint64_t kChimeSkipFrames = 10;
  static constexpr std::uint64_t kSilentReasonFrames = 62;   // about 2 s of zeros
  static constexpr std::uint64_t kSilentReopenFrames = 312;  // about 10 s of zeros
  static constexpr auto kRetryDelay = std::chrono::seconds(4);
  static constexpr auto kStallLimit = std::chrono::seconds(3);
  static constexpr auto kDeviceCheckEvery = std::chrono::seconds(5);
  static constexpr auto kFrameWait = std::chrono::milliseconds(50);

  Loop(AppState& state, Env env, modes::VoiceMode mode, std::optional<std::string> input_device,
       player::Player player, std::shared_ptr<std::atomic<bool>> idle);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The sender the handle and the workers use.
  Sender<Cmd> sender() const { return cmd_tx_; }
  const player::Player& player() const { return player_; }
  std::shared_ptr<std::atomic<bool>> idle_flag() const { return idle_; }

  // Before the first turn: opens the microphone if something needs it.
  void start();
  // One pass of the main loop: handles one queued command, or else runs the microphone checks
  // and waits up to `wait` for frames and handles the batch.
  void turn(std::chrono::milliseconds wait = kFrameWait);
  // The thread's pass: `turn` while the microphone is open; otherwise nothing arrives but
  // commands, so it sleeps on them until one comes, a failed microphone is due to be tried
  // again, or `stop` is requested.
  void serve(std::stop_token stop);
  // Handles one command now (what `turn` does with a queued one).
  void handle(Cmd cmd);

  // For tests and the benchmark.
  Phase phase() const { return phase_; }
  modes::Rest rest() const { return rest_; }
  bool mic_open() const { return capture_ != nullptr; }
  std::uint64_t generation() const { return generation_->load(); }
  bool presenting() const { return presenting_->load(); }
  std::size_t recorded_samples() const { return buffer_.size(); }
  std::optional<std::chrono::steady_clock::time_point> retry_at() const { return retry_at_; }

 private:
  void on_frames(std::vector<audio::Frame> batch);
  void on_frame(const audio::Frame& frame);
  void idle_detection(const audio::Frame& frame);
  void busy_detection(const audio::Frame& frame);
  std::pair<std::vector<std::int16_t>, bool> seed(bool heard);
  void begin_turn(std::vector<std::int16_t> seed, bool feed, bool chime, bool follow_up);
  void submit();
  void go_idle();
  void cancel_listening();
  void stop_turn();
  void drop_recording();
  void set_rest(modes::Rest rest);
  void on_turn_over(After after, std::uint64_t turn, bool done);
  modes::Rest rest_after(After after) const;
  void reset_detector();
  void drain_frames();
  void listen_state(std::string_view state);
  void show_overlay();
  void hide_overlay();

  // Microphone supervision.
  bool mic_wanted() const;
  void ensure_mic();
  void check_mic(bool stalled);
  void close_mic();
  void set_reason(std::optional<std::string> reason);
  void meter_step(const audio::Frame& frame);
  void zero_frame_step(const audio::Frame& frame);
  void mic_checks();

  Clock::Instant now() const;

  AppState& state_;
  platform::App& app_;
  Env env_;
  Sender<Cmd> cmd_tx_;
  Receiver<Cmd> cmd_rx_;
  Sender<audio::Frame> frames_tx_;
  Receiver<audio::Frame> frames_rx_;
  player::Player player_;
  std::shared_ptr<std::atomic<bool>> idle_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::shared_ptr<std::atomic<bool>> presenting_;

  Phase phase_ = Phase::Idle;
  std::vector<std::int16_t> buffer_;
  std::uint64_t skip_frames_ = 0;
  EndOfTurn end_of_turn_;
  bool follow_up_ = false;
  std::optional<std::string> request_id_;
  PreRoll pre_roll_;
  LevelTrigger trigger_;
  std::unique_ptr<WakeDetector> detector_;
  modes::VoiceMode mode_;
  modes::Rest rest_ = modes::Rest::Awake;
  bool meeting_ = false;
  bool speaking_ = false;

  std::unique_ptr<Mic> capture_;
  std::optional<std::string> input_device_;
  std::optional<Clock::Instant> retry_at_;
  Clock::Instant last_frame_at_;
  Clock::Instant device_checked_at_;
  std::uint64_t zero_frames_ = 0;
  bool reason_set_ = false;
  bool meter_ = false;
  std::uint64_t meter_frames_ = 0;
};

// The thread "kelo-voice" running a Loop until destroyed (at once when it sleeps on its
// commands, else within one 50 ms wait for frames).
class VoiceThread {
 public:
  explicit VoiceThread(std::unique_ptr<Loop> loop);
  ~VoiceThread();
  VoiceThread(const VoiceThread&) = delete;
  VoiceThread& operator=(const VoiceThread&) = delete;

 private:
  std::unique_ptr<Loop> loop_;
  std::jthread thread_;
};

// The microphone given as chosen: none when the name is blank.
std::optional<std::string> chosen_device(const std::optional<std::string>& name);

}  // namespace kelo::voice
