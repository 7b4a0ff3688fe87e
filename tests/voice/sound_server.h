#pragma once
// Helpers for tests against the test sound server that scripts/test-env starts (two null sinks,
// a microphone that hears the default sink, a FIFO-fed microphone and a sine microphone).

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace kelo::testing {

// The test devices, by the names the user sees.
inline constexpr const char* kSpeakers = "Kelo Test Speakers";
inline constexpr const char* kHeadset = "Kelo Test Headset";
inline constexpr const char* kLoopbackMic = "Kelo Loopback Microphone";
inline constexpr const char* kPipeMic = "Kelo Pipe Microphone";
inline constexpr const char* kSineMic = "Sine source at 440 Hz";
inline constexpr const char* kSpeakersMonitor = "kelo_speakers.monitor";
inline constexpr const char* kHeadsetMonitor = "kelo_headset.monitor";

bool sound_server_reachable();

// Test processes run in parallel but share the sinks and microphones: whoever plays or records
// holds this lock (a file lock in the run's private runtime folder) for the whole test.
class SoundLock {
 public:
  SoundLock();
  ~SoundLock();
  SoundLock(const SoundLock&) = delete;
  SoundLock& operator=(const SoundLock&) = delete;

 private:
  int fd_ = -1;
};

// Every test that touches the sound server: it must be there (run the suite under
// scripts/test-env), and the test holds the sound lock throughout.
class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sound_server_reachable()) << "no sound server: run under scripts/test-env";
    lock_.emplace();
  }
  void TearDown() override { lock_.reset(); }

 private:
  std::optional<SoundLock> lock_;
};

// A module loaded for one test (`pactl load-module`), unloaded at the end unless already gone.
class PulseModule {
 public:
  explicit PulseModule(const std::vector<std::string>& args);
  ~PulseModule();
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  bool loaded() const { return index_.has_value(); }
  void unload();

 private:
  std::optional<std::string> index_;
};

// Records a source (by its server name, monitors included) as 48 kHz mono float until `stop`.
// Construction returns once audio flows, so nothing played afterwards is missed.
class Recorder {
 public:
  static constexpr int kRate = 48000;
  explicit Recorder(const std::string& source);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  std::vector<float> stop();
  // What was recorded so far.
  std::vector<float> snapshot();
  // Waits (at most `patience`) until something was heard and `quiet` of silence followed it.
  void wait_until_played(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                         std::chrono::milliseconds patience = std::chrono::milliseconds(20000));

 private:
  pa_simple* simple_ = nullptr;
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  std::vector<float> samples_;
  std::thread thread_;
};

// Writes 16 kHz samples into the pipe microphone at the pace a real one delivers them.
void feed_pipe_mic(const std::vector<std::int16_t>& samples);

// Milliseconds of the recording in 10 ms windows louder than `rms` (full scale 1.0).
double loud_ms(std::span<const float> samples, int rate, float rms = 0.01f);
// Zero crossings per second of the loud part: twice the frequency of a pure tone.
double tone_hz(std::span<const float> samples, int rate, float rms = 0.01f);

}  // namespace kelo::testing
