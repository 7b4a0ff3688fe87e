#include "voice/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "voice/audio.h"

namespace kelo {
namespace {

std::vector<float> ramp(std::size_t n, float scale = 0.001f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 500) * scale - 0.25f;
  return v;
}

TEST(Resampler, BlockCountsAndRemaindersFollowTheRate) {
  struct Case {
    const char* name;
    double rate;
    std::size_t inputs;
    std::size_t outputs;
    std::size_t kept;
    double pos;
  };
  for (const Case& c : {
           Case{"48 kHz, whole periods", 48000, 480, 160, 0, 0.0},
           Case{"48 kHz, one sample over", 48000, 481, 160, 1, 0.0},
           Case{"44.1 kHz needs the tolerance", 44100, 441, 160, 0, 0.0},
           Case{"16 kHz one to one", 16000, 100, 100, 0, 0.0},
           Case{"8 kHz repeats samples", 8000, 80, 159, 1, 0.5},
       }) {
    SCOPED_TRACE(c.name);
    resample::Resampler r(1, c.rate);
    auto out = r.push(ramp(c.inputs));
    EXPECT_EQ(out.size(), c.outputs);
    EXPECT_EQ(r.buffered(), c.kept);
    EXPECT_NEAR(r.pos(), c.pos, 1e-6);
  }
}

TEST(Resampler, EachOutputIsTheMeanOfTheSamplesItCovers) {
  auto in = ramp(480);
  resample::Resampler at48(1, 48000);
  auto out = at48.push(in);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    float mean = (in[3 * k] + in[3 * k + 1] + in[3 * k + 2]) / 3.0f;
    EXPECT_EQ(out[k], resample::to_i16(mean)) << "output " << k;
  }

  // A slower device: every input is used twice, the last one waits for the next block.
  resample::Resampler at8(1, 8000);
  auto slow = at8.push(std::vector<float>(in.begin(), in.begin() + 80));
  ASSERT_EQ(slow.size(), 159u);
  for (std::size_t k = 0; k < slow.size(); ++k)
    EXPECT_EQ(slow[k], resample::to_i16(in[k / 2])) << "output " << k;
}

TEST(Resampler, ScalesClampsAndRoundsHalvesAwayFromZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  for (const Case& c : {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{0.5f, 16384},
                        Case{-0.5f, -16384}, Case{0.0f, 0}, Case{2.0f, 32767}, Case{-7.5f, -32767},
                        Case{std::numeric_limits<float>::infinity(), 32767},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0}}) {
    SCOPED_TRACE(c.in);
    resample::Resampler r(1, 16000);
    auto out = r.push(std::vector<float>{c.in});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.out);
  }
}

TEST(Resampler, FollowsTheLoudestChannelOfEachBlock) {
  struct Case {
    const char* name;
    std::size_t channels;
    std::vector<float> gains;  // per channel
    std::size_t expected;
  };
  for (const Case& c : {
           Case{"speech on the right", 2, {0.0f, 0.5f}, 1},
           Case{"speech on the left", 2, {0.5f, 0.1f}, 0},
           Case{"identical channels: the later one", 2, {0.3f, 0.3f}, 1},
           Case{"silence everywhere: the last one", 3, {0.0f, 0.0f, 0.0f}, 2},
           Case{"loud middle of three", 3, {0.1f, 0.6f, 0.2f}, 1},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<float> block;
    for (std::size_t i = 0; i < 160; ++i) {
      for (std::size_t ch = 0; ch < c.channels; ++ch)
        block.push_back(c.gains[ch] * static_cast<float>((i % 7) + 1) / 7.0f);
    }
    EXPECT_EQ(resample::loudest_channel(block, c.channels), c.expected);
    resample::Resampler r(c.channels, 16000);
    auto out = r.push(block);
    ASSERT_EQ(out.size(), 160u);
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], resample::to_i16(block[i * c.channels + c.expected])) << i;
  }

  // The choice is made again for every block.
  resample::Resampler r(2, 16000);
  auto first = r.push(std::vector<float>{0.0f, 0.5f, 0.0f, 0.5f});
  auto second = r.push(std::vector<float>{0.25f, 0.0f, 0.25f, 0.0f});
  EXPECT_EQ(first, (std::vector<std::int16_t>{16384, 16384}));
  EXPECT_EQ(second, (std::vector<std::int16_t>{8192, 8192}));
}

TEST(Resampler, ABlockSplitAnywhereGivesTheSameSamples) {
  std::mt19937 rng(7);
  // Speech-like: a few tones below 1.5 kHz.
  auto signal_at = [](double rate) {
    std::vector<float> v(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < v.size(); ++i) {
      double t = static_cast<double>(i) / rate;
      v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) +
                                0.2 * std::sin(2 * M_PI * 730 * t) +
                                0.1 * std::sin(2 * M_PI * 1400 * t));
    }
    return v;
  };

  for (double rate : {48000.0, 96000.0, 16000.0, 44100.0, 22050.0, 8000.0}) {
    SCOPED_TRACE(rate);
    auto signal = signal_at(rate);
    resample::Resampler whole(1, rate);
    auto expected = whole.push(signal);

    resample::Resampler pieces(1, rate);
    std::vector<std::int16_t> got;
    std::uniform_int_distribution<std::size_t> block(0, 700);
    for (std::size_t at = 0; at < signal.size();) {
      std::size_t n = std::min(block(rng), signal.size() - at);
      auto out = pieces.push(std::span<const float>(signal).subspan(at, n));
      got.insert(got.end(), out.begin(), out.end());
      at += n;
    }
    // Never a sample lost or repeated at a block edge.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_NEAR(static_cast<double>(got.size()), 16000.0, 1.0);
    if (std::fmod(rate, 16000.0) == 0.0 || rate < 16000.0) {
      EXPECT_EQ(got, expected);
    } else {
      // With a fractional ratio the read position carries rounding that depends on where the
      // blocks were cut, so an average may take one device sample more or less; the audio is
      // the same within that: no output moves by more than one step between device samples.
      float step = 0.0f;
      for (std::size_t i = 1; i < signal.size(); ++i)
        step = std::max(step, std::abs(signal[i] - signal[i - 1]));
      int worst = 0, differing = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::abs(got[i] - expected[i]));
        differing += got[i] != expected[i];
      }
      EXPECT_LE(worst, static_cast<int>(step * 32767.0f) + 1);
      EXPECT_LT(differing, static_cast<int>(got.size()) / 20);
    }
  }
}

TEST(Framer, CutsFramesAndKeepsTheRest) {
  audio::Framer framer(512);
  std::vector<std::int16_t> a(300), b(300);
  for (std::size_t i = 0; i < 300; ++i) {
    a[i] = static_cast<std::int16_t>(i);
    b[i] = static_cast<std::int16_t>(300 + i);
  }
  EXPECT_TRUE(framer.push(a).empty());
  auto frames = framer.push(b);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 512u);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(frames[0][i], static_cast<std::int16_t>(i));
  EXPECT_EQ(framer.pending(), 88u);

  // Several frames at once come oldest first; what stays is less than one frame.
  std::vector<std::int16_t> many(1100, 9);
  auto more = framer.push(many);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0][0], 512);  // continues where the first frame ended
  EXPECT_EQ(more[0][87], 599);
  EXPECT_EQ(more[0][88], 9);
  EXPECT_EQ(framer.pending(), (88u + 1100u) % 512u);
}

}  // namespace
}  // namespace kelo
