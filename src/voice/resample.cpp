#include "voice/resample.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kelo::resample {

namespace {
// A key whose unsigned order is the IEEE total order of the float (-NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN).
std::uint32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x8000'0000u) != 0 ? ~bits : bits | 0x8000'0000u;
}
}  // namespace

Resampler::Resampler(std::size_t channels, double rate_hz)
    : channels_(std::max<std::size_t>(channels, 1)), ratio_(rate_hz / kTargetRateHz) {
  // A device that reports no usable rate is read as 16 kHz; a ratio of 0 would never advance.
  if (!(ratio_ > 0.0) || !std::isfinite(ratio_)) ratio_ = 1.0;
}

std::size_t loudest_channel(std::span<const float> input, std::size_t channels) {
  if (channels <= 1) return 0;
  std::vector<float> energy(channels, 0.0f);
  for (std::size_t i = 0; i < input.size(); ++i) energy[i % channels] += input[i] * input[i];
  std::size_t best = 0;
  for (std::size_t c = 1; c < channels; ++c) {
    if (total_order_key(energy[c]) >= total_order_key(energy[best])) best = c;
  }
  return best;
}

std::int16_t to_i16(float value) {
  if (std::isnan(value)) return 0;
  float scaled = std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::vector<std::int16_t> Resampler::push(std::span<const float> input) {
  std::vector<std::int16_t> out;
  push(input, out);
  return out;
}

void Resampler::push(std::span<const float> input, std::vector<std::int16_t>& out) {
  if (channels_ == 1) {
    buffer_.insert(buffer_.end(), input.begin(), input.end());
  } else {
    std::size_t chosen = loudest_channel(input, channels_);
    for (std::size_t i = chosen; i < input.size(); i += channels_) buffer_.push_back(input[i]);
  }

  const double step = std::max(ratio_, 1.0);
  const std::size_t size = buffer_.size();
  out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(size) / ratio_) + 1);
  // The tolerance keeps the last output of a block whose accumulated position lands a rounding
  // error past its end (441 samples at 44.1 kHz must give 160 outputs).
  while (static_cast<double>(size) + 1e-9 >= pos_ + step) {
    auto start = static_cast<std::size_t>(std::max(std::trunc(pos_), 0.0));
    auto end = static_cast<std::size_t>(std::trunc(pos_ + step));
    end = std::min(std::max(end, start + 1), size);
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += buffer_[i];
    out.push_back(to_i16(sum / static_cast<float>(end - start)));
    pos_ += ratio_;
  }

  auto consumed = std::min(static_cast<std::size_t>(std::max(std::trunc(pos_), 0.0)), size);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  pos_ -= static_cast<double>(consumed);
}

}  // namespace kelo::resample
