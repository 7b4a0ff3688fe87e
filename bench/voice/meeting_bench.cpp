// What a minute of meeting audio costs on its way to the server, without the network: collecting
// the frames into a part on the recorder thread, the hand-over test, and the WAV encoding the
// uploader does. Run it by hand:
//   build/<preset>/bench/voice/meeting_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "meetings/meeting.h"
#include "voice/wav.h"

namespace {

std::vector<std::int16_t> frame_of_tone(std::size_t index) {
  std::vector<std::int16_t> frame(512);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    double t = static_cast<double>(index * 512 + i) / 16000.0;
    frame[i] =
        static_cast<std::int16_t>(std::lround(5000.0 * std::sin(2 * std::numbers::pi * 220 * t)));
  }
  return frame;
}

// The recorder's share: 1875 frames (one minute) pushed into a part until it closes.
void recorder_minute(benchmark::State& state) {
  kelo::meeting::Limits limits;
  std::vector<std::vector<std::int16_t>> frames;
  for (std::size_t i = 0; i < 1875; ++i) frames.push_back(frame_of_tone(i));
  for (auto _ : state) {
    kelo::meeting::Pending part("mic");
    std::optional<kelo::meeting::Chunk> done;
    for (std::size_t i = 0; i < frames.size() && !done; ++i)
      done = part.push(frames[i], static_cast<double>(i) * 0.032, limits);
    if (!done) done = part.take();
    benchmark::DoNotOptimize(kelo::meeting::worth_sending(*done, limits));
  }
  state.counters["per_s_of_audio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 60.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(recorder_minute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The uploader's share before the network: one minute encoded as WAV.
void encode_minute(benchmark::State& state) {
  std::vector<std::int16_t> minute;
  for (std::size_t i = 0; i < 1875; ++i) {
    auto f = frame_of_tone(i);
    minute.insert(minute.end(), f.begin(), f.end());
  }
  for (auto _ : state) benchmark::DoNotOptimize(kelo::wav::encode(minute, 16000));
  state.counters["per_s_of_audio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 60.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(encode_minute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
