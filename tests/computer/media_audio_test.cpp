// Volume and mute against the test sound server that scripts/test-env starts, on a null sink of
// this test's own (so suites that play and record at the same time hear nothing of it), with a
// stream that plays as the music app.

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "computer/media_desktop.h"

namespace kelo::media {
namespace {

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

bool sound_server_running() { return std::system("pactl info >/dev/null 2>&1") == 0; }

bool muted(const std::string& sink_name) {
  auto sinks = json::parse(shell_output("pactl -f json list sinks"));
  if (!sinks) return false;
  for (const Json& sink : *sinks)
    if (sink.value("name", "") == sink_name) return sink.value("mute", false);
  ADD_FAILURE() << "no sink " << sink_name;
  return false;
}

// The average volume of the music app's stream, in percent; -1 when it has none.
int player_volume_pct() {
  auto inputs = json::parse(shell_output("pactl -f json list sink-inputs"));
  if (!inputs) return -1;
  for (const Json& input : *inputs) {
    if (input["properties"].value("application.name", "") != "Spotify") continue;
    long total = 0, channels = 0;
    for (const auto& [channel, v] : json::members(input["volume"])) {
      total += v["value"].get<long>();
      ++channels;
    }
    return static_cast<int>((total / channels * 100 + 32768) / 65536);
  }
  return -1;
}

// A playback stream named like the music app, open for the life of the object.
class PlayerStream {
 public:
  explicit PlayerStream(const std::string& sink) {
    const pa_sample_spec sample_format{PA_SAMPLE_S16LE, 44100, 2};
    int error = 0;
    stream_ = pa_simple_new(nullptr, "Spotify", PA_STREAM_PLAYBACK, sink.c_str(), "music",
                            &sample_format, nullptr, nullptr, &error);
  }
  ~PlayerStream() {
    if (stream_ != nullptr) pa_simple_free(stream_);
  }
  bool open() const { return stream_ != nullptr; }
  std::string index() const {
    auto inputs = json::parse(shell_output("pactl -f json list sink-inputs"));
    for (const Json& input : *inputs)
      if (input["properties"].value("application.name", "") == "Spotify")
        return std::to_string(input["index"].get<int>());
    return {};
  }

 private:
  pa_simple* stream_ = nullptr;
};

class PulseVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sound_server_running()) GTEST_SKIP() << "no sound server (run under scripts/test-env)";
    const std::string module =
        shell_output("pactl load-module module-null-sink sink_name=" + sink_);
    ASSERT_FALSE(module.empty());
    module_ = std::stoi(module);
  }
  void TearDown() override {
    if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_)).c_str());
  }
  computer_tasks::Outcome run(const char* action) { return run(action, volume_); }
  computer_tasks::Outcome run(const char* action, Volume& volume) {
    Desktop desktop{player_, volume, launcher_};
    return execute(Json{{"action", action}}, desktop);
  }

  std::string sink_ = "kelo_computer_test_" + std::to_string(::getpid());
  int module_ = -1;
  MprisPlayer player_{"org.mpris.MediaPlayer2.kelo_absent"};
  PulseVolume volume_{{"spotify"}, sink_};
  GioLauncher launcher_{{}};
};

TEST_F(PulseVolumeTest, TogglesTheMuteOfTheOutput) {
  EXPECT_FALSE(muted(sink_));
  EXPECT_EQ(run("mute").output, "Done: mute");
  EXPECT_TRUE(muted(sink_));
  EXPECT_TRUE(run("mute").ok);
  EXPECT_FALSE(muted(sink_));
}

TEST_F(PulseVolumeTest, MovesThePlayersOwnVolumeInSteps) {
  PlayerStream stream(sink_);
  ASSERT_TRUE(stream.open());
  const std::string index = stream.index();
  ASSERT_FALSE(index.empty());
  ASSERT_EQ(std::system(("pactl set-sink-input-volume " + index + " 50%").c_str()), 0);
  const std::string sink_volume = shell_output("pactl get-sink-volume " + sink_);

  EXPECT_EQ(run("volume_up").output, "Done: volume up");
  EXPECT_EQ(player_volume_pct(), 60);
  EXPECT_TRUE(run("volume_down").ok);
  EXPECT_TRUE(run("volume_down").ok);
  EXPECT_EQ(player_volume_pct(), 40);
  // Only the player's sound moved.
  EXPECT_EQ(shell_output("pactl get-sink-volume " + sink_), sink_volume);

  struct Case {
    const char* start;
    const char* action;
    int result;
  };
  for (const Case& c :
       {Case{"95%", "volume_up", 100}, Case{"5%", "volume_down", 0}, Case{"0%", "volume_up", 10},
        Case{"120%", "volume_up", 120}, Case{"120%", "volume_down", 110}}) {
    SCOPED_TRACE(std::string(c.start) + " " + c.action);
    ASSERT_EQ(std::system(("pactl set-sink-input-volume " + index + " " + c.start).c_str()), 0);
    EXPECT_TRUE(run(c.action).ok);
    EXPECT_EQ(player_volume_pct(), c.result);
  }
}

TEST_F(PulseVolumeTest, APlayerWithoutSoundDidNotRespond) {
  PulseVolume silent({"kelo-absent-player"}, sink_);
  EXPECT_EQ(run("volume_up", silent).error,
            "Spotify didn't respond. Is it installed and signed in?");
  PulseVolume no_output({"spotify"}, "kelo_absent_sink");
  EXPECT_EQ(run("mute", no_output).error, "Spotify didn't respond. Is it installed and signed in?");
}

TEST_F(PulseVolumeTest, NoSoundServerCannotBeControlled) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/kelo-pulse", 1);
  const auto o = run("mute");
  if (saved != nullptr)
    ::setenv("PULSE_SERVER", kept.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.error.starts_with("Couldn't control Spotify: ")) << o.error;
}

}  // namespace
}  // namespace kelo::media
