#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>

#include "sound_server.h"
#include "temp_dir.h"
#include "tools/audio_tools.h"
#include "util/log.h"
#include "voice/audio.h"
#include "voice/end_of_turn.h"
#include "voice/resample.h"

namespace kelo::audio {
namespace {

using namespace std::chrono_literals;
using testing::SoundServerTest;

class Capturing : public SoundServerTest {
 protected:
  // Frames that arrived until `enough` says so or a generous deadline passes (the sound
  // server delivers in bursts; no test depends on how fast).
  template <class Enough>
  std::vector<Frame> collect(voice::Receiver<Frame>& rx, Enough enough,
                             std::chrono::seconds patience = 20s) {
    std::vector<Frame> frames;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!enough(frames) && std::chrono::steady_clock::now() < deadline) {
      if (auto f = rx.recv_for(100ms)) frames.push_back(std::move(*f));
    }
    return frames;
  }
  static std::size_t samples_in(const std::vector<Frame>& frames) {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.size();
    return n;
  }
};

class Lines : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex);
    if (level == log::Level::Warn)
      warnings.emplace_back(std::string(target) + " " + std::string(message));
  }
  std::mutex mutex;
  std::vector<std::string> warnings;
};

TEST_F(Capturing, OpensTheWantedMicrophoneOrTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> wanted;
    const char* opened;
  };
  for (const Case& c : {
           Case{"nothing wanted", std::nullopt, testing::kLoopbackMic},
           Case{"not present", "Headset", testing::kLoopbackMic},
           Case{"blank", "   ", testing::kLoopbackMic},
           Case{"trimmed", std::string(" ") + testing::kPipeMic + " ", testing::kPipeMic},
           Case{"numbered", std::string("2- ") + testing::kPipeMic, testing::kPipeMic},
           Case{"a monitor is no microphone", "Monitor of Kelo Test Speakers",
                testing::kLoopbackMic},
       }) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = voice::channel<Frame>();
    auto capture = Capture::open(tx, kFrameSamples, c.wanted);
    ASSERT_TRUE(capture.ok()) << capture.error().sentence;
    EXPECT_EQ(capture->device(), c.opened);
    EXPECT_FALSE(capture->failed());
  }
}

TEST_F(Capturing, A48kHzMicrophoneGives512SampleFramesAtItsLevel) {
  // The sine microphone: 48 kHz float, a 440 Hz tone at half of full scale.
  testing::Recorder reference("kelo_sine_mic");
  auto [tx, rx] = voice::channel<Frame>();
  auto capture = Capture::open(tx, kFrameSamples, testing::kSineMic);
  ASSERT_TRUE(capture.ok()) << capture.error().sentence;
  auto frames = collect(rx, [](auto& f) { return f.size() >= 40; });
  auto heard = reference.stop();
  ASSERT_GE(frames.size(), 40u);
  ASSERT_GT(heard.size(), 4800u);

  double sum = 0.0;
  for (float s : heard) sum += static_cast<double>(s) * s;
  const double expected = std::sqrt(sum / static_cast<double>(heard.size())) * 32767.0;
  for (const auto& f : frames) {
    ASSERT_EQ(f.size(), kFrameSamples);
    EXPECT_NEAR(voice::loudness(f), expected, expected * 0.03);
  }
}

TEST_F(Capturing, HearsSpeechPlayedIntoTheSpeakers) {
  testing::TempDir dir;
  auto speech = testing::speak(dir.path(), "speech", "Kelo, what is on my calendar tomorrow?");

  // What the microphone should give: the speech as the 48 kHz stereo speakers carry it, through
  // the same conversion offline.
  auto at48 = testing::read_f32(dir.path(), speech, 48000, 2);
  resample::Resampler resampler(2, 48000);
  Framer framer(kFrameSamples);
  auto expected = framer.push(resampler.push(at48));
  double expected_energy = 0.0;
  int expected_loud = 0;
  for (const auto& f : expected) {
    float level = voice::loudness(f);
    expected_energy += static_cast<double>(level) * level;
    if (level > voice::kMinSpeechLevel) ++expected_loud;
  }
  ASSERT_GT(expected_loud, 20);

  auto [tx, rx] = voice::channel<Frame>();
  auto capture = Capture::open(tx, kFrameSamples, testing::kLoopbackMic);
  ASSERT_TRUE(capture.ok()) << capture.error().sentence;
  ASSERT_EQ(testing::run_program({"paplay", "-d", "kelo_speakers", speech.string()}), 0);
  // Everything played has been captured once enough silence follows it.
  auto frames = collect(rx, [&](const std::vector<Frame>& got) {
    if (got.size() < expected.size() + 24) return false;
    for (std::size_t i = got.size() - 24; i < got.size(); ++i)
      if (voice::loudness(got[i]) > 0.0f) return false;
    return true;
  });

  double energy = 0.0;
  int loud = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(f.size(), kFrameSamples);
    float level = voice::loudness(f);
    energy += static_cast<double>(level) * level;
    if (level > voice::kMinSpeechLevel) ++loud;
  }
  EXPECT_NEAR(energy / expected_energy, 1.0, 0.15);
  EXPECT_NEAR(loud, expected_loud, expected_loud * 0.15 + 2);
}

TEST_F(Capturing, APipeFedMicrophoneGivesTheSamplesWrittenAndTheTurnEndsOnTime) {
  const char* fifo = std::getenv("KELO_TEST_PIPE_MIC");
  ASSERT_NE(fifo, nullptr) << "run under scripts/test-env";

  // Half a second of silence, a second of a 440 Hz tone at loudness 5000, then four seconds of
  // silence: an utterance whose end the detector finds after exactly 1.6 s of quiet.
  std::vector<std::int16_t> written(8000, 0);
  for (int i = 0; i < 16000; ++i)
    written.push_back(static_cast<std::int16_t>(std::lround(
        5000.0 * std::numbers::sqrt2 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 16000.0))));
  written.resize(written.size() + 64000, 0);

  auto [tx, rx] = voice::channel<Frame>();
  auto capture = Capture::open(tx, kFrameSamples, testing::kPipeMic);
  ASSERT_TRUE(capture.ok()) << capture.error().sentence;
  std::thread writer([&] {
    int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto* bytes = reinterpret_cast<const char*>(written.data());
    std::size_t left = written.size() * sizeof(std::int16_t);
    while (left > 0) {
      ssize_t n = ::write(fd, bytes, left);
      if (n <= 0) break;
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const std::size_t whole_frames = written.size() / kFrameSamples;
  auto frames = collect(rx, [&](auto& got) { return got.size() >= whole_frames; });
  writer.join();
  ASSERT_EQ(frames.size(), whole_frames);

  // Nothing lost, duplicated or changed on the way (16-bit values below half scale survive the
  // float round trip exactly).
  std::vector<std::int16_t> got;
  for (const auto& f : frames) got.insert(got.end(), f.begin(), f.end());
  ASSERT_TRUE(std::equal(got.begin(), got.end(), written.begin()));

  voice::EndOfTurn eot;
  std::vector<voice::TurnStep> steps;
  for (const auto& f : frames) {
    steps.push_back(eot.step(f));
    if (steps.back() != voice::TurnStep::Waiting && steps.back() != voice::TurnStep::Speaking)
      break;
  }
  // The tone starts in frame 15 (at sample 8000) and ends in frame 46 (at 24000): 31 frames of
  // speech after the first, so the shortest hang applies, 1600 ms = 50 quiet frames.
  ASSERT_EQ(steps.size(), 97u);
  EXPECT_EQ(steps[14], voice::TurnStep::Waiting);
  EXPECT_EQ(steps[15], voice::TurnStep::Speaking);
  EXPECT_EQ(steps[95], voice::TurnStep::Speaking);
  EXPECT_EQ(steps[96], voice::TurnStep::Ended);
}

TEST_F(Capturing, AMicrophoneThatGoesAwayReportsItsLoss) {
  auto lines = std::make_shared<Lines>();
  log::set_sink_for_testing(lines);
  const std::string name = "Kelo Removable Microphone " + std::to_string(getpid());
  testing::PulseModule mic({"module-sine-source",
                            "source_name=kelo_removable_" + std::to_string(getpid()),
                            "source_properties='device.description=\"" + name + "\"'"});

  auto [tx, rx] = voice::channel<Frame>();
  auto capture = Capture::open(tx, kFrameSamples, name);
  ASSERT_TRUE(capture.ok()) << capture.error().sentence;
  EXPECT_EQ(capture->device(), name);
  ASSERT_TRUE(rx.recv_for(10s).has_value());
  EXPECT_FALSE(capture->failed());

  mic.unload();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!capture->failed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(capture->failed());
  {
    std::lock_guard lock(lines->mutex);
    ASSERT_EQ(lines->warnings.size(), 1u);
    EXPECT_EQ(lines->warnings[0].rfind("kelo_desktop_lib::audio audio stream error: ", 0), 0u)
        << lines->warnings[0];
  }

  // The microphone is not moved elsewhere: after the loss no frames come any more, and closing
  // the handle still works.
  while (rx.try_recv()) {
  }
  EXPECT_FALSE(rx.recv_for(500ms).has_value());
  capture = fail("closed");
  log::set_sink_for_testing(nullptr);
}

}  // namespace
}  // namespace kelo::audio
