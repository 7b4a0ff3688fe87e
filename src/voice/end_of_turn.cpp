#include "voice/end_of_turn.h"

#include <algorithm>
#include <cmath>

namespace kelo::voice {

float loudness(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (std::int16_t s : samples) {
    auto v = static_cast<double>(s);
    sum += v * v;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

TurnStep EndOfTurn::step(std::span<const std::int16_t> samples) {
  const float duration =
      static_cast<float>(samples.size()) * 1000.0f / static_cast<float>(sample_rate_);
  elapsed_ms_ += duration;
  const float level = loudness(samples);
  if (level < noise_floor_) noise_floor_ = level;  // the floor only ever falls
  const float threshold = std::max(noise_floor_ * 2.5f, kMinSpeechLevel);

  if (started_) {
    speech_ms_ += duration;
    silence_ms_ = level > threshold ? 0.0f : silence_ms_ + duration;
  } else if (level > threshold) {
    started_ = true;
    silence_ms_ = 0.0f;
  }

  // Checked first, so a turn is cut at two minutes even mid-sentence.
  if (elapsed_ms_ >= kLengthCapMs) return TurnStep::LengthCap;
  if (started_) {
    // A short utterance ends after 1.6 s of quiet, one whose spoken part is 6 s or longer only
    // after 2.5 s (people pause longer inside long answers), on a straight line in between.
    const float spoken = std::clamp((speech_ms_ - silence_ms_ - 1500.0f) / 4500.0f, 0.0f, 1.0f);
    const float hang_ms = 1600.0f + 900.0f * spoken;
    return silence_ms_ >= hang_ms ? TurnStep::Ended : TurnStep::Speaking;
  }
  return elapsed_ms_ >= static_cast<float>(no_speech_ms_) ? TurnStep::NoSpeech : TurnStep::Waiting;
}

bool LevelTrigger::check(std::span<const std::int16_t> frame) {
  const float level = loudness(frame);
  // Drops at once to a quieter frame, creeps up slowly (0.2 % of the gap per frame) under
  // steady noise, so a running fan stops firing the trigger after a while.
  floor_ = level < floor_ ? level : floor_ + (level - floor_) * 0.002f;
  const float threshold = std::max(floor_ * 2.5f, kMinSpeechLevel);
  std::uint32_t n = count_ + 1;
  const bool full = n >= kLoudFrames;
  if (full) n = 0;
  const bool loud = level > threshold;
  if (!loud) n = 0;
  count_ = n;
  return loud && full;
}

void LevelTrigger::reset() {
  count_ = 0;
  floor_ = kStartNoiseFloor;
}

void PreRoll::push(std::span<const std::int16_t> frame) {
  if (frames_.size() >= kFrames) frames_.pop_front();
  frames_.emplace_back(frame.begin(), frame.end());
}

std::vector<std::int16_t> PreRoll::take() {
  std::vector<std::int16_t> joined;
  std::size_t total = 0;
  for (const auto& f : frames_) total += f.size();
  joined.reserve(total);
  for (const auto& f : frames_) joined.insert(joined.end(), f.begin(), f.end());
  frames_.clear();
  return joined;
}

}  // namespace kelo::voice
