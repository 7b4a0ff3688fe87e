#pragma once
// Brings microphone audio to what the rest of the program expects: 16 kHz mono signed 16-bit
// samples. One Resampler per open stream; it runs inside the stream's callback, so each push is
// one pass over the block and only the unconsumed remainder is kept for the next block. A stream
// cut into blocks of any size therefore gives the same samples as one long block.
//
// Not thread-safe: one stream, one thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelo::resample {

inline constexpr double kTargetRateHz = 16000.0;

class Resampler {
 public:
  // `channels` interleaved in the input (0 counts as 1), `rate_hz` the device's sample rate.
  Resampler(std::size_t channels, double rate_hz);

  // Interleaved samples, nominally in -1.0 ... 1.0; returns the 16 kHz mono samples they
  // complete (possibly none).
  std::vector<std::int16_t> push(std::span<const float> input);
  // The same, appending to `out` (the audio callback reuses one buffer).
  void push(std::span<const float> input, std::vector<std::int16_t>& out);

  std::size_t channels() const { return channels_; }
  double ratio() const { return ratio_; }
  // Mono samples at the device rate not yet consumed, and where the next output reads them.
  std::size_t buffered() const { return buffer_.size(); }
  double pos() const { return pos_; }

 private:
  std::vector<float> buffer_;
  std::size_t channels_;
  double ratio_;
  double pos_ = 0.0;
};

// Which channel of an interleaved block is loudest: the largest sum of squares, compared by the
// total order of floating point numbers, the highest index among equals. The quietest capsule of
// a microphone array is never followed over a louder one.
std::size_t loudest_channel(std::span<const float> input, std::size_t channels);

// One mono sample in -1.0 ... 1.0 as i16: clamped, scaled by 32767, halves away from zero; a
// value that is not a number gives 0.
std::int16_t to_i16(float value);

}  // namespace kelo::resample
