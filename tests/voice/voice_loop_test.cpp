// The voice thread's rules, driven by hand: a fake microphone, a fake clock, and the turn worker
// replaced by a list of what was handed to it.
#include "voice/voice_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "fake_subsystems.h"
#include "state/app_state.h"
#include "temp_dir.h"
#include "util/clock.h"
#include "util/log.h"

namespace kelo::voice {
namespace {

using namespace std::chrono_literals;
using modes::Rest;
using modes::VoiceMode;
using testing::FakePlatform;

audio::Frame level(std::int16_t l) {
  audio::Frame f(audio::kFrameSamples);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::int16_t>(i % 2 ? l : -l);
  return f;
}
const audio::Frame kLoud = level(5000);
const audio::Frame kQuiet = level(10);
const audio::Frame kZero = level(0);
// What the fake wake detector answers to.
audio::Frame wake_frame() {
  audio::Frame f = level(20);
  f[0] = 1234;
  return f;
}

class FakeMic final : public Mic {
 public:
  explicit FakeMic(std::string name) : name_(std::move(name)) {}
  const std::string& device() const override { return name_; }
  bool failed() const override { return *failed_; }
  std::shared_ptr<bool> failed_ = std::make_shared<bool>(false);

 private:
  std::string name_;
};

class FakeDetector final : public WakeDetector {
 public:
  bool process(std::span<const std::int16_t> frame) override {
    ++processed;
    return !frame.empty() && frame[0] == 1234;
  }
  std::optional<std::pair<std::vector<std::int16_t>, bool>> take_audio() override {
    return std::exchange(audio, std::nullopt);
  }
  void reset() override { ++resets; }
  int processed = 0;
  int resets = 0;
  std::optional<std::pair<std::vector<std::int16_t>, bool>> audio;
};

class Warnings : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex);
    (level == log::Level::Warn ? warnings : infos).emplace_back(message);
  }
  std::mutex mutex;
  std::vector<std::string> warnings, infos;
};

class VoiceLoop : public ::testing::Test {
 public:
  void SetUp() override {
    app.use_clock(clock);
    app.add_window("overlay");
    prefs::Prefs prefs;
    prefs.voice_mode = VoiceMode::Handsfree;  // so the status shows microphone problems
    shared = std::make_shared<AppState>(app, dir / "state.json", prefs, std::nullopt,
                                        testing::FakeSubsystems{}.record());
    shared->tray_listen.set("listen");
    log::set_sink_for_testing(sink);
    log::set_max_level(log::Level::Info);
  }
  void TearDown() override {
    loop.reset();
    log::set_sink_for_testing(nullptr);
  }

  void start(VoiceMode mode, std::optional<std::string> device = std::nullopt) {
    Env env;
    env.open_mic = [this](
                       Sender<audio::Frame> tx,
                       const std::optional<std::string>& wanted) -> Result<std::unique_ptr<Mic>> {
      ++opens;
      asked_for = wanted;
      if (open_failure) return fail(*open_failure);
      frames = std::move(tx);
      auto made = std::make_unique<FakeMic>(wanted.value_or("Default Microphone"));
      mic_failed = made->failed_;
      return std::unique_ptr<Mic>(std::move(made));
    };
    env.default_input_name = [this] { return default_name; };
    env.submit = [this](Submission s) { submitted.push_back(std::move(s)); };
    env.announce = [this](Announcement a) { announced.push_back(std::move(a)); };
    env.chime = [this](const player::Player&) { ++chimes; };
    loop = std::make_unique<Loop>(state(), std::move(env), mode, std::move(device),
                                  player::Player(), std::make_shared<std::atomic<bool>>(true));
    loop->start();
  }

  // Sends `count` copies of `frame` to the thread, in batches small enough not to count as a
  // backlog, each handled in one pass.
  void feed(const audio::Frame& frame, int count = 1) {
    while (count > 0) {
      int n = std::min(count, 40);
      for (int i = 0; i < n; ++i) ASSERT_TRUE(frames.send(frame));
      loop->turn(0ms);
      count -= n;
    }
  }
  void batch(const audio::Frame& frame, int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(frames.send(frame));
    loop->turn(0ms);
  }
  void idle_pass() { loop->turn(0ms); }

  // A push-to-talk turn recorded and handed to the worker.
  void record_turn() {
    loop->handle(StartListening{});
    feed(kLoud, 10 + 20);
    feed(kQuiet, 60);
    ASSERT_EQ(loop->phase(), Phase::Busy);
  }

  std::vector<std::string> listen_states() {
    std::vector<std::string> out;
    for (const auto& e : app.emitted("listen-state")) out.push_back(e.payload["state"]);
    return out;
  }
  AppState& state() { return *shared; }
  std::optional<std::string> reason() { return state().voice_reason.get(); }

  testing::TempDir dir;
  // Outlives the platform: tasks its runtime drains at the end may still use it.
  std::shared_ptr<AppState> shared;
  FakePlatform app{dir.path()};
  FakeClock clock;
  std::shared_ptr<Warnings> sink = std::make_shared<Warnings>();
  std::unique_ptr<Loop> loop;
  Sender<audio::Frame> frames;
  std::shared_ptr<bool> mic_failed;
  int opens = 0;
  int chimes = 0;
  std::optional<std::string> asked_for;
  std::optional<std::string> open_failure;
  std::optional<std::string> default_name;
  std::vector<Submission> submitted;
  std::vector<Announcement> announced;
};

TEST_F(VoiceLoop, PushToTalkRecordsOneTurnAndHandsItOver) {
  start(VoiceMode::Push);
  EXPECT_FALSE(loop->mic_open()) << "push-to-talk keeps the microphone closed while idle";

  loop->handle(StartListening{});
  EXPECT_EQ(loop->phase(), Phase::Recording);
  EXPECT_TRUE(loop->mic_open());
  EXPECT_EQ(chimes, 1);
  app.run_main_queue();
  {
    std::lock_guard lock(app.mutex);
    EXPECT_TRUE(app.windows["overlay"].visible);
    // Centred on the 1920×1080 screen, 96 px above its lower edge (the window is 400×300).
    EXPECT_EQ(app.windows["overlay"].x, 760);
    EXPECT_EQ(app.windows["overlay"].y, 1080 - 96 - 300);
  }

  // The chime's ten frames are recorded but not judged; then speech and a pause end the turn.
  feed(kLoud, 10 + 20);
  feed(kQuiet, 49);
  EXPECT_EQ(loop->phase(), Phase::Recording);
  feed(kQuiet, 11);
  ASSERT_EQ(loop->phase(), Phase::Busy);
  EXPECT_FALSE(loop->mic_open()) << "closed as soon as the utterance is handed over";

  ASSERT_EQ(submitted.size(), 1u);
  const Submission& s = submitted[0];
  EXPECT_EQ(s.audio.size(), 80u * audio::kFrameSamples);
  EXPECT_TRUE(state().requests.current(s.request_id));
  EXPECT_EQ(s.turn, 1u);
  EXPECT_EQ(s.reservation, loop->player().reservation());
  auto started = app.emitted("voice-turn-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, (Json{{"request_id", s.request_id}}));
  EXPECT_EQ(listen_states(), (std::vector<std::string>{"listening", "thinking"}));
  EXPECT_EQ(app.emitted("listen-state")[0].payload,
            (Json{{"state", "listening"}, {"detail", nullptr}}));

  loop->handle(TurnDone{After::Normal, s.turn});
  EXPECT_EQ(loop->phase(), Phase::Idle);
  EXPECT_FALSE(state().requests.current(s.request_id));
  EXPECT_EQ(listen_states().back(), "idle");
  app.run_main_queue();
  std::lock_guard lock(app.mutex);
  EXPECT_FALSE(app.windows["overlay"].visible);
}

TEST_F(VoiceLoop, StartListeningWhileRecordingKeepsTheRecording) {
  start(VoiceMode::Push);
  loop->handle(StartListening{});
  feed(kLoud, 5);
  loop->handle(StartListening{});
  EXPECT_EQ(loop->phase(), Phase::Recording);
  EXPECT_EQ(loop->recorded_samples(), 5u * audio::kFrameSamples);
  EXPECT_EQ(chimes, 1) << "no second chime";
}

TEST_F(VoiceLoop, StartListeningWhileBusyStopsTheTurnAndStaleMessagesAreIgnored) {
  start(VoiceMode::Push);
  record_turn();
  const Submission first = submitted[0];

  loop->handle(StartListening{});
  EXPECT_EQ(loop->phase(), Phase::Recording);
  EXPECT_EQ(chimes, 2);
  EXPECT_FALSE(state().requests.current(first.request_id));
  EXPECT_GT(loop->generation(), first.turn);

  // The old worker's late messages change nothing.
  loop->handle(ReplyReady{After::Sleep, first.turn});
  loop->handle(TurnDone{After::Normal, first.turn});
  EXPECT_EQ(loop->phase(), Phase::Recording);
  EXPECT_EQ(loop->rest(), Rest::Awake);
}

TEST_F(VoiceLoop, StopSpeakingAndCancelEndTheBusyTurn) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop speaking" : "cancel listening");
    start(VoiceMode::Push);
    record_turn();
    std::uint64_t turn = submitted.back().turn;
    if (stop) {
      loop->handle(StopSpeaking{});
    } else {
      loop->handle(CancelListening{});
    }
    EXPECT_EQ(loop->phase(), Phase::Idle);
    EXPECT_FALSE(state().requests.current(submitted.back().request_id));
    loop->handle(TurnDone{After::Normal, turn});
    EXPECT_EQ(loop->phase(), Phase::Idle);
  }
}

TEST_F(VoiceLoop, NobodySpeaks) {
  start(VoiceMode::Push);
  loop->handle(StartListening{});
  feed(kZero, 10 + 155);
  EXPECT_EQ(loop->phase(), Phase::Recording);
  feed(kZero, 2);  // 157 judged frames: 5 s
  EXPECT_EQ(loop->phase(), Phase::Idle);
  auto errors = app.emitted("voice-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (Json{{"message", "I didn't hear anything, try again."}}));
  EXPECT_TRUE(submitted.empty());
  EXPECT_FALSE(loop->mic_open());
}

TEST_F(VoiceLoop, AnnouncementsOnlyWhenIdleAndAwake) {
  struct Case {
    const char* name;
    std::function<void(VoiceLoop&)> setup;
  };
  for (const Case& c : std::vector<Case>{
           {"recording", [](VoiceLoop& t) { t.loop->handle(StartListening{}); }},
           {"busy", [](VoiceLoop& t) { t.record_turn(); }},
           {"meeting", [](VoiceLoop& t) { t.loop->handle(Meeting{true}); }},
           {"reading aloud", [](VoiceLoop& t) { t.loop->handle(Speaking{true}); }},
           {"asleep",
            [](VoiceLoop& t) {
              t.record_turn();
              t.loop->handle(TurnDone{After::Sleep, t.submitted.back().turn});
              ASSERT_EQ(t.loop->rest(), Rest::Asleep);
            }},
       }) {
    SCOPED_TRACE(c.name);
    start(VoiceMode::Push);
    c.setup(*this);
    app.clear_records();
    auto phase = loop->phase();
    loop->handle(Announce{{1, 2, 3}});
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(loop->phase(), phase);
    EXPECT_TRUE(app.emitted().empty());
  }

  start(VoiceMode::Push);
  app.clear_records();
  loop->handle(Announce{{1, 2, 3}});
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].audio, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(loop->phase(), Phase::Busy);
  EXPECT_TRUE(loop->presenting());
  EXPECT_EQ(app.emitted("listen-state")[0].payload,
            (Json{{"state", "speaking"}, {"detail", nullptr}}));
  loop->handle(TurnDone{After::Normal, announced[0].turn});
  EXPECT_EQ(loop->phase(), Phase::Idle);
}

TEST_F(VoiceLoop, IdleFlagFollowsTheThread) {
  start(VoiceMode::Push);
  auto flag = loop->idle_flag();
  idle_pass();
  EXPECT_TRUE(flag->load());
  loop->handle(Speaking{true});
  idle_pass();
  EXPECT_FALSE(flag->load());
  loop->handle(Speaking{false});
  loop->handle(StartListening{});
  idle_pass();
  EXPECT_FALSE(flag->load());
}

TEST_F(VoiceLoop, HandsFreeTurnsAndTheFollowUp) {
  start(VoiceMode::Handsfree);
  EXPECT_TRUE(loop->mic_open()) << "hands-free listens while idle";

  // 16 loud frames open a turn without a chime, seeded with the pre-roll.
  feed(kQuiet, 20);
  feed(kLoud, 15);
  EXPECT_EQ(loop->phase(), Phase::Idle);
  feed(kLoud, 1);
  ASSERT_EQ(loop->phase(), Phase::Recording);
  EXPECT_EQ(chimes, 0);
  EXPECT_EQ(loop->recorded_samples(), 12u * audio::kFrameSamples);
  feed(kLoud, 10);
  feed(kQuiet, 60);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_TRUE(loop->mic_open()) << "hands-free keeps listening while the reply is awaited";

  // A normal reply: the follow-up turn starts by itself, without a chime, overlay still shown.
  app.clear_records();
  loop->handle(TurnDone{After::Normal, submitted[0].turn});
  EXPECT_EQ(loop->phase(), Phase::Recording);
  EXPECT_EQ(chimes, 0);
  EXPECT_EQ(listen_states(), (std::vector<std::string>{"listening"}));

  // Nobody speaks for 12 s: the follow-up ends quietly.
  feed(kZero, 374);
  EXPECT_EQ(loop->phase(), Phase::Recording);
  feed(kZero, 1);
  EXPECT_EQ(loop->phase(), Phase::Idle);
  EXPECT_TRUE(app.emitted("voice-error").empty());
}

TEST_F(VoiceLoop, EndOfConversationAndSleepChangeTheRest) {
  start(VoiceMode::Handsfree);
  feed(kLoud, 16);
  feed(kLoud, 5);
  feed(kQuiet, 60);
  ASSERT_EQ(submitted.size(), 1u);

  // The rest changes as soon as the reply is ready, before it is spoken.
  loop->handle(ReplyReady{After::EndConversation, submitted[0].turn});
  EXPECT_EQ(loop->rest(), Rest::Standby);
  EXPECT_EQ(state().rest.get(), Rest::Standby);
  EXPECT_FALSE(loop->mic_open()) << "standby without a wake detector keeps the microphone shut";
  ASSERT_FALSE(app.emitted("voice-status").empty());
  EXPECT_EQ(app.emitted("voice-status").back().payload["rest"], "standby");
  loop->handle(TurnDone{After::EndConversation, submitted[0].turn});
  EXPECT_EQ(loop->phase(), Phase::Idle) << "no follow-up after the conversation ended";

  // Only the shortcut (or the wake phrase) starts the next turn; a sleep reply puts it to sleep.
  loop->handle(StartListening{});
  EXPECT_EQ(loop->rest(), Rest::Awake);
  feed(kLoud, 10 + 5);
  feed(kQuiet, 60);
  ASSERT_EQ(submitted.size(), 2u);
  loop->handle(TurnDone{After::Sleep, submitted[1].turn});
  EXPECT_EQ(loop->rest(), Rest::Asleep);
  EXPECT_FALSE(loop->mic_open());
  {
    std::lock_guard lock(app.mutex);
    EXPECT_EQ(app.tray_texts["listen"], "Wake up and listen");
  }
  loop->handle(StartListening{});
  EXPECT_EQ(loop->rest(), Rest::Awake);
  EXPECT_EQ(loop->phase(), Phase::Recording);
  std::lock_guard lock(app.mutex);
  EXPECT_EQ(app.tray_texts["listen"], "Start listening");
}

TEST_F(VoiceLoop, ABacklogIsSkippedExceptWhileRecording) {
  start(VoiceMode::Handsfree);
  batch(kLoud, 60);
  // Only the newest 16 frames were handled: the trigger fired on the last of them, and the
  // recording holds just the pre-roll.
  ASSERT_EQ(loop->phase(), Phase::Recording);
  EXPECT_EQ(loop->recorded_samples(), 12u * audio::kFrameSamples);
  {
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->warnings.size(), 1u);
    EXPECT_EQ(sink->warnings[0], "voice: 60 frames behind the microphone; skipping ahead");
  }

  batch(kLoud, 60);
  EXPECT_EQ(loop->recorded_samples(), 72u * audio::kFrameSamples);
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->warnings.size(), 1u);
}

TEST_F(VoiceLoop, TheWakePhraseOpensTurnsAndInterruptsAWait) {
  start(VoiceMode::Wake);
  EXPECT_FALSE(loop->mic_open()) << "no detector yet";
  auto owned = std::make_unique<FakeDetector>();
  FakeDetector* detector = owned.get();
  loop->handle(SetWake{std::move(owned)});
  EXPECT_TRUE(loop->mic_open());

  feed(kLoud, 30);
  EXPECT_EQ(loop->phase(), Phase::Idle) << "loudness alone does nothing in wake mode";
  detector->audio = std::make_pair(std::vector<std::int16_t>(800, 7), true);
  feed(wake_frame());
  ASSERT_EQ(loop->phase(), Phase::Recording);
  EXPECT_EQ(chimes, 1);
  EXPECT_EQ(loop->recorded_samples(), 800u) << "seeded with the detector's audio";
  feed(kLoud, 10 + 5);
  feed(kQuiet, 60);
  ASSERT_EQ(submitted.size(), 1u);

  // Heard again while the reply is awaited: the turn is replaced, without a chime.
  detector->audio = std::make_pair(std::vector<std::int16_t>(640, 9), false);
  feed(wake_frame());
  ASSERT_EQ(loop->phase(), Phase::Recording);
  EXPECT_EQ(chimes, 1);
  EXPECT_EQ(loop->recorded_samples(), 640u);
  EXPECT_FALSE(state().requests.current(submitted[0].request_id));
  feed(kLoud, 5);
  feed(kQuiet, 60);
  ASSERT_EQ(submitted.size(), 2u);

  // While the reply is being presented the phrase does nothing.
  submitted[1].presenting->store(true);
  feed(wake_frame());
  EXPECT_EQ(loop->phase(), Phase::Busy);
}

TEST_F(VoiceLoop, OnStandbyTheWakePhraseWakesWithItsOwnAudio) {
  start(VoiceMode::Handsfree);
  auto owned = std::make_unique<FakeDetector>();
  FakeDetector* detector = owned.get();
  loop->handle(SetWake{std::move(owned)});
  feed(kLoud, 16);
  feed(kLoud, 5);
  feed(kQuiet, 60);
  ASSERT_EQ(submitted.size(), 1u);
  loop->handle(ReplyReady{After::EndConversation, submitted[0].turn});
  loop->handle(TurnDone{After::EndConversation, submitted[0].turn});
  ASSERT_EQ(loop->rest(), Rest::Standby);
  EXPECT_TRUE(loop->mic_open()) << "with a detector, standby listens for the phrase";

  feed(kLoud, 40);
  EXPECT_EQ(loop->phase(), Phase::Idle) << "on standby loudness alone does not open a turn";
  // Waking up resets the detector: the phrase's audio is taken before, so the turn keeps it.
  detector->audio = std::make_pair(std::vector<std::int16_t>(900, 3), true);
  feed(wake_frame());
  ASSERT_EQ(loop->phase(), Phase::Recording);
  EXPECT_EQ(loop->rest(), Rest::Awake);
  EXPECT_EQ(loop->recorded_samples(), 900u);
}

TEST_F(VoiceLoop, TheMeterOpensTheMicrophoneForItself) {
  start(VoiceMode::Push);
  loop->handle(MicTest{true});
  EXPECT_TRUE(loop->mic_open());
  feed(level(300), 7);
  auto levels = app.emitted("mic-level");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].payload["active"], true);
  EXPECT_FLOAT_EQ(levels[0].payload["rms"].get<float>(), 300.0f);
  EXPECT_EQ(levels[0].payload["peak"], 300);
  EXPECT_EQ(levels[0].payload["threshold"], 400.0);
  EXPECT_EQ(levels[0].payload["device"], "Default Microphone");

  loop->handle(MicTest{false});
  EXPECT_FALSE(loop->mic_open());
  EXPECT_EQ(app.emitted("mic-level").back().payload, (Json{{"active", false}}));
}

TEST_F(VoiceLoop, AMeetingTakesTheMicrophone) {
  start(VoiceMode::Handsfree);
  loop->handle(StartListening{});
  loop->handle(Meeting{true});
  EXPECT_EQ(loop->phase(), Phase::Idle) << "the recording is dropped";
  EXPECT_FALSE(loop->mic_open());
  EXPECT_TRUE(submitted.empty());
  loop->handle(Meeting{false});
  EXPECT_TRUE(loop->mic_open());
}

TEST_F(VoiceLoop, AFailedOpenShowsTheReasonAndRetries) {
  open_failure = "No microphone found.";
  start(VoiceMode::Handsfree);
  EXPECT_FALSE(loop->mic_open());
  EXPECT_EQ(reason(), "No microphone found. " + std::string(kCantHear));
  EXPECT_EQ(state().voice_status.get().reason, reason());
  EXPECT_EQ(opens, 1);

  clock.advance(3s);
  idle_pass();
  EXPECT_EQ(opens, 1);
  open_failure.reset();
  clock.advance(1s);
  idle_pass();
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(loop->mic_open());
  EXPECT_TRUE(reason()) << "an open alone does not clear the reason";
  feed(kQuiet);
  EXPECT_FALSE(reason()) << "the first sound does";
}

TEST_F(VoiceLoop, AFailedOpenEndsTheRecording) {
  start(VoiceMode::Push);
  open_failure = "No microphone found.";
  loop->handle(StartListening{});
  EXPECT_EQ(loop->phase(), Phase::Idle);
  auto errors = app.emitted("voice-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (Json{{"message", "No microphone found."}}));
  EXPECT_EQ(listen_states().back(), "idle");

  // A new turn tries again at once.
  open_failure.reset();
  loop->handle(StartListening{});
  EXPECT_TRUE(loop->mic_open());
}

TEST_F(VoiceLoop, ADisconnectedMicrophoneIsReopenedLater) {
  start(VoiceMode::Handsfree);
  *mic_failed = true;
  idle_pass();
  EXPECT_FALSE(loop->mic_open());
  EXPECT_EQ(reason(), std::string(kDisconnected));
  clock.advance(4s);
  idle_pass();
  EXPECT_TRUE(loop->mic_open());
  EXPECT_EQ(opens, 2);
}

TEST_F(VoiceLoop, TheWatchdogReopens) {
  struct Case {
    const char* name;
    std::function<void(VoiceLoop&)> act;
    const char* cause;
  };
  for (const Case& c : std::vector<Case>{
           {"stalled",
            [](VoiceLoop& t) {
              t.clock.advance(3100ms);
              t.idle_pass();
            },
            "no audio arriving"},
           {"only zeros",
            [](VoiceLoop& t) {
              t.feed(kZero, 61);
              EXPECT_FALSE(t.reason());
              t.feed(kZero, 1);
              EXPECT_EQ(t.reason(), std::string(kCantHear));
              t.feed(kZero, 250);
              t.idle_pass();
            },
            "only silence"},
           {"a new default",
            [](VoiceLoop& t) {
              t.default_name = "USB Headset";
              t.clock.advance(4s);
              t.feed(kQuiet);
              EXPECT_EQ(t.opens, 1);
              t.clock.advance(2s);
              t.feed(kQuiet);
            },
            "the default microphone is now USB Headset"},
       }) {
    SCOPED_TRACE(c.name);
    opens = 0;
    default_name = "Default Microphone";
    sink->infos.clear();
    start(VoiceMode::Handsfree);
    ASSERT_EQ(opens, 1);
    c.act(*this);
    EXPECT_EQ(opens, 2);
    EXPECT_TRUE(loop->mic_open());
    std::lock_guard lock(sink->mutex);
    EXPECT_NE(std::find(sink->infos.begin(), sink->infos.end(),
                        fmt::format("voice: reopening the microphone ({})", c.cause)),
              sink->infos.end());
  }
}

TEST_F(VoiceLoop, TheChosenMicrophone) {
  start(VoiceMode::Handsfree, "  ");
  EXPECT_EQ(asked_for, std::nullopt) << "blank means the default";
  loop->handle(SetInputDevice{"Kelo Pipe Microphone"});
  EXPECT_EQ(asked_for, "Kelo Pipe Microphone");
  EXPECT_EQ(opens, 2);
  loop->handle(SetInputDevice{" "});
  EXPECT_EQ(asked_for, std::nullopt);
}

// The thread sleeps on its commands while no microphone is open (push-to-talk between turns):
// a command wakes it at once, and it ends at once when destroyed while asleep.
TEST_F(VoiceLoop, TheThreadSleepsOnItsCommandsAndWakesForThem) {
  class WatchedMic final : public Mic {
   public:
    explicit WatchedMic(std::atomic<int>& open) : open_(open) { open_.store(1); }
    ~WatchedMic() override { open_.store(0); }
    const std::string& device() const override { return name_; }
    bool failed() const override { return false; }

   private:
    std::atomic<int>& open_;
    std::string name_ = "Default Microphone";
  };
  std::atomic<int> open{0};
  Env env;
  env.open_mic = [&open](Sender<audio::Frame>,
                         const std::optional<std::string>&) -> Result<std::unique_ptr<Mic>> {
    return std::make_unique<WatchedMic>(open);
  };
  env.submit = [](Submission) {};
  env.announce = [](Announcement) {};
  env.chime = [](const player::Player&) {};
  auto made = std::make_unique<Loop>(state(), std::move(env), VoiceMode::Push, std::nullopt,
                                     player::Player(), std::make_shared<std::atomic<bool>>(true));
  Sender<Cmd> commands = made->sender();
  {
    VoiceThread thread(std::move(made));
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(commands.send(StartListening{}));
      while (open.load() == 0) std::this_thread::yield();
      ASSERT_TRUE(commands.send(CancelListening{}));
      while (open.load() == 1) std::this_thread::yield();
    }
  }
  EXPECT_FALSE(commands.send(StartListening{})) << "the loop and its receiver are gone";
}

TEST(Channel, AWaitEndsWithAValueOrWhenStopped) {
  auto [tx, rx] = channel<int>();
  std::stop_source stop;
  ASSERT_TRUE(tx.send(7));
  stop.request_stop();
  EXPECT_EQ(rx.recv(stop.get_token()), 7) << "what is queued is still handed out";
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
  EXPECT_EQ(rx.recv_for(std::chrono::hours(1), stop.get_token()), std::nullopt);

  std::stop_source later;
  std::jthread stopper([&later] { later.request_stop(); });
  EXPECT_EQ(rx.recv(later.get_token()), std::nullopt) << "a sleeping receiver is woken by stop";
  EXPECT_TRUE(tx.send(1)) << "the receiver is still there";
}

}  // namespace
}  // namespace kelo::voice
