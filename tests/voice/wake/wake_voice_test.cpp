// The wake phrase said into the microphone: espeak-ng speech through the test sound server's
// pipe microphone, the real voice thread, the wake service's loader and detector on the fake
// speech runtime (which "hears" its scripted words in any stretch of speech), and the turn that
// follows reaching the fake assistant server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "voice/wake_service.h"
#include "wake_support.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Lines final : log::Sink {
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(message);
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class WakeLive : public testing::SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    log::set_sink_for_testing(lines_);
    log::set_max_level(log::Level::Info);
  }
  void TearDown() override {
    log::set_sink_for_testing(nullptr);
    SoundServerTest::TearDown();
  }
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(WakeLive, SayingTheWakePhraseOpensATurnThatReachesTheServer) {
  testing::TempDir dir;
  auto speech = testing::speak(dir.path(), "wake", "Hey Kelo, what time is it?");
  auto floats = testing::read_f32(dir.path(), speech, 16000, 1);
  std::vector<std::int16_t> utterance(8000, 0);  // half a second of quiet first
  for (float f : floats)
    utterance.push_back(static_cast<std::int16_t>(std::lround(std::clamp(f, -1.0f, 1.0f) * 32000)));
  utterance.resize(utterance.size() + 16000 * 4, 0);

  testing::FakeServer server;
  prefs::Prefs prefs;
  prefs.voice_mode = modes::VoiceMode::Wake;
  prefs.speak_replies = false;
  auto parts = testing::FakeSubsystems{}.record();
  std::shared_ptr<AppState> state;  // outlives the platform, whose runtime may still use it
  testing::FakePlatform app{dir.path()};
  state = std::make_shared<AppState>(app, dir / "state.json", prefs,
                                     auth::Session{server.url(), "token-1"}, parts);
  app.add_window("overlay");

  voice::VoiceService service;
  wake::Options options;
  options.voice = [&service] { return service.handle(); };
  options.manifest =
      testing::install_voice_files(dir / "vosk", testing::fake_runtime(), "hey\nkelo\n",
                                   {{"speech.txt", "hey kelo what time is it"}});
  auto wake = std::make_shared<wake::WakeService>(std::move(options));
  parts->wake = wake;
  service.install(app, *state);
  wake->install(app, *state);

  {
    service.spawn(app, modes::VoiceMode::Wake, testing::kPipeMic, std::nullopt);
    // Without a detector wake mode keeps the microphone closed: loading one opens it.
    wake->load_wake();
    ASSERT_TRUE(state->voice_status.get().wake_ready);
    ASSERT_TRUE(eventually([&] {
      return lines_->has(std::string("voice: microphone open: ") + testing::kPipeMic);
    })) << lines_->all();

    std::thread writer([&] { testing::feed_pipe_mic(utterance); });
    const bool sent = server.wait_for("/voice/turn", 1, 40s);
    writer.join();
    ASSERT_TRUE(sent) << lines_->all();
    service.shut_down();
  }

  EXPECT_TRUE(lines_->has("voice: wake word ready"));
  ASSERT_EQ(app.emitted("voice-turn-started").size(), 1u);
  auto sent = server.last("/voice/turn");
  ASSERT_TRUE(sent);
  const std::string& wav = sent->parts.at(0).data;
  ASSERT_GT(wav.size(), 44u);
  // The turn holds the speech from just before the phrase on: at least the spoken sentence.
  const double seconds = static_cast<double>(wav.size() - 44) / 32000.0;
  EXPECT_GT(seconds, static_cast<double>(floats.size()) / 16000.0 * 0.8) << seconds;
}

}  // namespace
}  // namespace kelo
