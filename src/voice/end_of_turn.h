#pragma once
// Level-based helpers of the voice thread, on 16 kHz mono frames of 512 samples:
// - EndOfTurn decides when a recorded turn has ended, never began, or ran too long;
// - LevelTrigger starts a hands-free turn when the user begins to speak;
// - PreRoll keeps the last frames, so a turn opened by the trigger or the wake phrase includes
//   the speech that opened it.
// None of them knows words. They are plain values owned by the voice thread: no locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace kelo::voice {

// The lowest level counted as speech anywhere, in raw sample units (full scale 32768).
inline constexpr float kMinSpeechLevel = 400.0f;
inline constexpr float kStartNoiseFloor = 1500.0f;
inline constexpr std::uint32_t kNoSpeechMs = 5000;
inline constexpr std::uint32_t kFollowUpNoSpeechMs = 12000;

// Root mean square of the samples in raw units, computed in double and narrowed; 0 when empty.
float loudness(std::span<const std::int16_t> samples);

enum class TurnStep : std::uint8_t {
  Waiting = 0,    // no speech yet
  Speaking = 1,   // speech in progress
  Ended = 2,      // end of utterance
  NoSpeech = 3,   // nobody spoke in time
  LengthCap = 4,  // two minutes reached
};

class EndOfTurn {
 public:
  static constexpr float kLengthCapMs = 120000.0f;

  explicit EndOfTurn(std::uint32_t no_speech_ms = kNoSpeechMs) : no_speech_ms_(no_speech_ms) {}

  // Feeds one frame (or one slice of a turn's seed) and says where the turn stands.
  TurnStep step(std::span<const std::int16_t> samples);

  float noise_floor() const { return noise_floor_; }
  float elapsed_ms() const { return elapsed_ms_; }
  float silence_ms() const { return silence_ms_; }
  float speech_ms() const { return speech_ms_; }
  bool started() const { return started_; }

 private:
  std::uint32_t sample_rate_ = 16000;
  float noise_floor_ = kStartNoiseFloor;
  float elapsed_ms_ = 0.0f;
  float silence_ms_ = 0.0f;
  float speech_ms_ = 0.0f;
  std::uint32_t no_speech_ms_;
  bool started_ = false;
};

class LevelTrigger {
 public:
  static constexpr std::uint32_t kLoudFrames = 16;  // 512 ms of speech

  // True when the frame completes a run of 16 loud frames; continued speech fires again every
  // 16 frames, and any quiet frame starts the run again.
  bool check(std::span<const std::int16_t> frame);
  void reset();

  std::uint32_t count() const { return count_; }
  float floor() const { return floor_; }

 private:
  std::uint32_t count_ = 0;
  float floor_ = kStartNoiseFloor;
};

class PreRoll {
 public:
  static constexpr std::size_t kFrames = 12;  // 384 ms

  void push(std::span<const std::int16_t> frame);
  // All kept frames joined, oldest first; the queue is left empty.
  std::vector<std::int16_t> take();
  void clear() { frames_.clear(); }
  std::size_t size() const { return frames_.size(); }

 private:
  std::deque<std::vector<std::int16_t>> frames_;
};

}  // namespace kelo::voice
