// Voice turns end to end: the real voice thread on the test sound server's microphones, the
// turn worker against the fake assistant server, replies played on the test sinks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "fake_platform.h"
#include "fake_server/fake_server.h"
#include "fake_subsystems.h"
#include "sound_server.h"
#include "state/app_state.h"
#include "temp_dir.h"
#include "tools/audio_tools.h"
#include "util/log.h"
#include "voice/service.h"
#include "voice/voice_loop.h"
#include "voice/worker.h"

namespace kelo::voice {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakePlatform;
using testing::FakeServer;
using testing::Reply;

class Lines : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(message);
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The app's shared state against the fake server, with the given preferences.
class WithServer {
 public:
  explicit WithServer(prefs::Prefs prefs, bool signed_in = true) {
    std::optional<auth::Session> session;
    if (signed_in) session = auth::Session{server.url(), "token-1"};
    shared = std::make_shared<AppState>(app, dir / "state.json", std::move(prefs), session,
                                        testing::FakeSubsystems{}.record());
    app.add_window("overlay");
  }
  AppState& state() { return *shared; }

  testing::TempDir dir;
  FakeServer server;
  // Outlives the platform: tasks its runtime drains at the end may still use it.
  std::shared_ptr<AppState> shared;
  FakePlatform app{dir.path()};
};

// ---- the worker -----------------------------------------------------------------------------

class Worker : public ::testing::Test {
 protected:
  Submission turn(WithServer& w, std::string id, std::uint64_t number = 1) {
    (void)w.state().requests.begin(id);
    generation->store(number);
    return Submission{std::vector<std::int16_t>(16000, 100),
                      std::move(id),
                      player,
                      generation,
                      number,
                      presenting,
                      tx,
                      player.reserve()};
  }
  std::optional<Cmd> next(std::chrono::milliseconds wait = 10s) { return rx.recv_for(wait); }

  player::Player player;
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> presenting = std::make_shared<std::atomic<bool>>(false);
  Sender<Cmd> tx;
  Receiver<Cmd> rx;
  void SetUp() override { std::tie(tx, rx) = channel<Cmd>(); }
};

// The worker runs on the runtime, never on the main thread (the test's own).
void run_worker(AppState& state, Submission s) {
  std::thread([&state, s = std::move(s)]() mutable { run_turn(state, std::move(s)); }).join();
}

const char* kId1 = "6f1c8a52-3b7d-4e0a-9c2f-1a2b3c4d5e6f";
const char* kId2 = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";

TEST_F(Worker, ACurrentReplyIsStoredShownAndReportedBack) {
  prefs::Prefs prefs;
  prefs.speak_replies = false;
  prefs.conversation_id = "c-old";
  WithServer w(prefs);
  w.server.set("POST", "/voice/turn",
               Reply::json(Json{{"transcript", "hi"},
                                {"reply", "Good night."},
                                {"conversation_id", nullptr},
                                {"audio_b64", nullptr},
                                {"pending_action", nullptr},
                                {"end_conversation", true},
                                {"sleep", true}}));
  run_worker(w.state(), turn(w, kId1));

  // The turn went out as a WAV voice turn in the conversation.
  auto sent = w.server.last("/voice/turn");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->parts.size(), 4u);
  EXPECT_EQ(sent->parts[0].name, "audio");
  EXPECT_EQ(sent->parts[0].data.size(), 44u + 32000u);
  EXPECT_EQ(sent->parts[0].data.substr(0, 4), "RIFF");
  EXPECT_EQ(sent->parts[1].data, kId1);
  EXPECT_EQ(sent->parts[2].data, "false");
  EXPECT_EQ(sent->parts[3].data, "c-old");

  // A reply without a conversation clears it; sleep wins over the end of the conversation.
  EXPECT_EQ(w.state().prefs().conversation_id, std::nullopt);
  auto results = w.app.emitted("voice-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload["request_id"], kId1);
  EXPECT_EQ(results[0].payload["audio_b64"], nullptr);
  EXPECT_EQ(results[0].payload["reply"], "Good night.");
  EXPECT_EQ(w.app.emitted("listen-state").back().payload,
            (Json{{"state", "speaking"}, {"detail", "Good night."}}));
  EXPECT_TRUE(presenting->load());

  auto ready = next(1s);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(std::holds_alternative<ReplyReady>(*ready));
  EXPECT_EQ(std::get<ReplyReady>(*ready).after, After::Sleep);
  // Without audio the reply stays on screen for 4 s before the turn ends.
  EXPECT_FALSE(next(3s));
  auto done = next(5s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(std::holds_alternative<TurnDone>(*done));
  EXPECT_EQ(std::get<TurnDone>(*done).after, After::Sleep);
  EXPECT_EQ(std::get<TurnDone>(*done).turn, 1u);
}

TEST_F(Worker, AReplacedTurnIsDroppedSilently) {
  WithServer w(prefs::Prefs{});
  Reply slow = Reply::json(Json::object());
  slow.delay = 10s;
  w.server.set("POST", "/voice/turn", slow);
  auto s = turn(w, kId1);
  std::thread worker([&] { run_turn(w.state(), s); });
  ASSERT_TRUE(w.server.wait_for("/voice/turn", 1, 10s));
  (void)w.state().requests.begin(kId2);  // a chat message or a newer turn took the slot
  auto begun = std::chrono::steady_clock::now();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << "the wait is dropped at once";
  EXPECT_TRUE(w.app.emitted().empty());
  EXPECT_FALSE(next(100ms));
}

TEST_F(Worker, FailuresReachThePage) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<Reply> reply;
    const char* message;
    bool signs_out;
  };
  for (const Case& c : {
           Case{"signed out", false, std::nullopt, "Sign in to Kelo first.", false},
           Case{"server error", true, Reply::json(Json{{"detail", "Speech failed."}}, 502),
                "Speech failed.", false},
           Case{"session ended", true, Reply::json(Json::object(), 401), nullptr, true},
       }) {
    SCOPED_TRACE(c.name);
    WithServer w(prefs::Prefs{}, c.signed_in);
    if (c.reply) w.server.set("POST", "/voice/turn", *c.reply);
    run_worker(w.state(), turn(w, kId1));
    auto errors = w.app.emitted("voice-error");
    ASSERT_EQ(errors.size(), 1u);
    if (c.message) {
      EXPECT_EQ(errors[0].payload["message"], c.message);
    }
    EXPECT_EQ(w.app.emitted("session-expired").size(), c.signs_out ? 1u : 0u);
    auto done = next(1s);
    ASSERT_TRUE(done && std::holds_alternative<TurnDone>(*done));
    EXPECT_EQ(std::get<TurnDone>(*done).after, After::Failed);
  }
}

class HeldMic final : public Mic {
 public:
  const std::string& device() const override { return name_; }
  bool failed() const override { return false; }

 private:
  std::string name_ = "held";
};

TEST(VoiceLoopServer, AStoppedTurnIsCancelledOnTheServerOnce) {
  WithServer w(prefs::Prefs{});
  Sender<audio::Frame> frames;
  std::vector<Submission> submitted;
  Env env;
  env.open_mic = [&](Sender<audio::Frame> tx,
                     const std::optional<std::string>&) -> Result<std::unique_ptr<Mic>> {
    frames = std::move(tx);
    return std::unique_ptr<Mic>(std::make_unique<HeldMic>());
  };
  env.submit = [&](Submission s) { submitted.push_back(std::move(s)); };
  env.announce = [](Announcement) {};
  env.chime = [](const player::Player&) {};
  Loop loop(w.state(), std::move(env), modes::VoiceMode::Push, std::nullopt, player::Player(),
            std::make_shared<std::atomic<bool>>(true));
  audio::Frame loud(audio::kFrameSamples), quiet(audio::kFrameSamples, 3);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 5000 : -5000;
  loop.handle(StartListening{});
  for (int i = 0; i < 30; ++i) (void)frames.send(loud);
  loop.turn(std::chrono::milliseconds(0));
  for (int i = 0; i < 40; ++i) (void)frames.send(quiet);
  loop.turn(std::chrono::milliseconds(0));
  for (int i = 0; i < 40; ++i) (void)frames.send(quiet);
  loop.turn(std::chrono::milliseconds(0));
  ASSERT_EQ(submitted.size(), 1u);

  // A new turn while the reply is awaited: the old request is cancelled, once.
  loop.handle(StartListening{});
  const std::string path = "/chat/requests/" + submitted[0].request_id + "/cancel";
  EXPECT_TRUE(w.server.wait_for(path, 1, 10s));
  w.app.runtime().drain();
  EXPECT_EQ(w.server.received(path).size(), 1u);
}

TEST(Base64, OnlyTheStandardFormDecodes) {
  EXPECT_EQ(decode_base64("SGVsbG8="), (std::vector<std::uint8_t>{'H', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(decode_base64(""), std::vector<std::uint8_t>{});
  for (const char* bad : {"SGVsbG8", "SGVs bG8=", "SGVsbG9=", "SG=sbG8=", "SGVsbG8-"})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

// ---- the thread on the test sound server ----------------------------------------------------

class VoiceThreadLive : public testing::SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    log::set_sink_for_testing(lines);
    log::set_max_level(log::Level::Info);
  }
  void TearDown() override {
    log::set_sink_for_testing(nullptr);
    SoundServerTest::TearDown();
  }
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

TEST_F(VoiceThreadLive, AHandsFreeUtteranceReachesTheServerAndTheReplyIsHeard) {
  testing::TempDir audio_dir;
  // Hands-free listening opens a turn after half a second of unbroken speech: this sentence has
  // such a run.
  auto speech = testing::speak(audio_dir.path(), "speech", "Remind me about the meeting.");
  auto floats = testing::read_f32(audio_dir.path(), speech, 16000, 1);
  std::vector<std::int16_t> utterance(8000, 0);  // half a second of quiet first
  for (float f : floats)
    utterance.push_back(static_cast<std::int16_t>(std::lround(std::clamp(f, -1.0f, 1.0f) * 32000)));
  const std::size_t spoken = utterance.size();
  utterance.resize(spoken + 16000 * 3, 0);

  prefs::Prefs prefs;
  prefs.voice_mode = modes::VoiceMode::Handsfree;
  prefs.speak_replies = true;
  WithServer w(prefs);
  testing::Recorder headset(testing::kHeadsetMonitor);
  {
    VoiceService service;
    service.install(w.app, w.state());
    service.spawn(w.app, modes::VoiceMode::Handsfree, testing::kPipeMic, testing::kHeadset);
    ASSERT_TRUE(eventually(
        [&] { return lines->has(std::string("voice: microphone open: ") + testing::kPipeMic); }));
    std::thread writer([&] { testing::feed_pipe_mic(utterance); });
    bool sent = w.server.wait_for("/voice/turn", 1, 30s);
    writer.join();
    ASSERT_TRUE(sent) << lines->all() << "listen states: " << w.app.emitted("listen-state").size();

    // The reply's speech plays on the chosen sink, then the follow-up turn listens.
    ASSERT_TRUE(eventually(
        [&] {
          auto states = w.app.emitted("listen-state");
          int listening = 0;
          for (const auto& e : states) listening += e.payload["state"] == "listening";
          return listening >= 2;
        },
        30s));
  }
  auto heard = headset.stop();
  EXPECT_GT(testing::loud_ms(heard, testing::Recorder::kRate), 250.0);

  auto sent = w.server.last("/voice/turn");
  ASSERT_TRUE(sent);
  const std::string& wav = sent->parts.at(0).data;
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  std::uint32_t rate = 0;
  std::memcpy(&rate, wav.data() + 24, 4);
  EXPECT_EQ(rate, 16000u);
  // The pre-roll, the speech and the pause that ended it, but not the trailing quiet.
  double seconds = static_cast<double>(wav.size() - 44) / 32000.0;
  EXPECT_GT(seconds, static_cast<double>(spoken - 8000) / 16000.0);
  EXPECT_LT(seconds, static_cast<double>(spoken) / 16000.0 + 3.0);

  auto started = w.app.emitted("voice-turn-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload["request_id"], sent->parts.at(1).data);
  ASSERT_EQ(w.app.emitted("voice-result").size(), 1u);
  EXPECT_EQ(w.app.emitted("voice-result")[0].payload["reply"], "I heard you.");
}

TEST_F(VoiceThreadLive, AnAnnouncementPlaysWhenIdle) {
  WithServer w(prefs::Prefs{});
  VoiceService service;
  service.install(w.app, w.state());
  service.spawn(w.app, modes::VoiceMode::Push, std::nullopt, testing::kHeadset);
  ASSERT_TRUE(service.idle(w.app));
  testing::Recorder headset(testing::kHeadsetMonitor);
  service.announce(w.app, testing::tone_wav(600ms));
  ASSERT_TRUE(eventually([&] { return !w.app.emitted("listen-state").empty(); }));
  EXPECT_EQ(w.app.emitted("listen-state")[0].payload,
            (Json{{"state", "speaking"}, {"detail", nullptr}}));
  headset.wait_until_played();
  EXPECT_GT(testing::loud_ms(headset.stop(), testing::Recorder::kRate), 400.0);
  // The announcement's end returns the thread to idle.
  EXPECT_TRUE(
      eventually([&] { return w.app.emitted("listen-state").back().payload["state"] == "idle"; }));
  EXPECT_TRUE(eventually([&] { return service.idle(w.app); }));
}

TEST_F(VoiceThreadLive, AMicrophoneThatStopsIsReopened) {
  WithServer w(prefs::Prefs{});
  VoiceService service;
  service.install(w.app, w.state());
  service.spawn(w.app, modes::VoiceMode::Push, testing::kSineMic, std::nullopt);
  ASSERT_TRUE(service.mic_test(w.app, true));
  ASSERT_TRUE(eventually([&] { return w.app.emitted("mic-level").size() >= 3; }));

  ASSERT_EQ(testing::run_program({"pactl", "suspend-source", "kelo_sine_mic", "1"}), 0);
  bool reopened = eventually(
      [&] { return lines->has("voice: reopening the microphone (no audio arriving)"); }, 20s);
  ASSERT_EQ(testing::run_program({"pactl", "suspend-source", "kelo_sine_mic", "0"}), 0);
  EXPECT_TRUE(reopened);
  w.app.clear_records();
  EXPECT_TRUE(eventually([&] { return w.app.emitted("mic-level").size() >= 3; }))
      << "frames flow again";
}

TEST_F(VoiceThreadLive, ARemovedMicrophoneShowsTheReasonAndFallsBack) {
  testing::PulseModule mic(
      {"module-sine-source", "source_name=kelo_voice_removable_" + std::to_string(getpid()),
       "frequency=300", "source_properties='device.description=\"Kelo Removable Mic\"'"});
  ASSERT_TRUE(mic.loaded());
  prefs::Prefs prefs;
  prefs.voice_mode = modes::VoiceMode::Handsfree;
  WithServer w(prefs);
  VoiceService service;
  service.install(w.app, w.state());
  service.spawn(w.app, modes::VoiceMode::Handsfree, "Kelo Removable Mic", std::nullopt);
  ASSERT_TRUE(eventually([&] { return lines->has("voice: microphone open: Kelo Removable Mic"); }));

  mic.unload();
  ASSERT_TRUE(eventually([&] { return w.state().voice_reason.get().has_value(); }));
  EXPECT_EQ(w.state().voice_reason.get(), std::string(kDisconnected));
  EXPECT_EQ(w.state().voice_status.get().reason, std::string(kDisconnected));
  // Four seconds later it tries again and falls back to the default microphone.
  EXPECT_TRUE(eventually(
      [&] { return lines->has(std::string("voice: microphone open: ") + testing::kLoopbackMic); }));
}

}  // namespace
}  // namespace kelo::voice
