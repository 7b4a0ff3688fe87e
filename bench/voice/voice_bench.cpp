// Real-time factors (seconds of work per second of audio) of
// - the capture path: what the audio callback and the voice thread do with each block of a
//   48 kHz stereo microphone (resampling, framing, level, end-of-turn detection and the
//   hands-free trigger), over one minute of speech;
// - decoding one minute of the server's compressed speech (MP3).
// The audio is made at start with espeak-ng, sox and lame in a temp folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/audio_tools.h"
#include "voice/audio.h"
#include "voice/end_of_turn.h"
#include "voice/player.h"
#include "voice/resample.h"

namespace {

constexpr double kAudioSeconds = 60.0;
constexpr std::size_t kBlockFrames = 960;  // 20 ms at 48 kHz, the capture stream's fragment

struct Fixtures {
  std::vector<float> stereo48k;  // interleaved
  std::vector<std::uint8_t> mp3;
};

Fixtures* fixtures = nullptr;

Fixtures make_fixtures(const std::filesystem::path& dir) {
  using kelo::testing::sox;
  auto speech = kelo::testing::speak(
      dir, "speech",
      "Good morning. You have three meetings today, the first at nine with the design team. "
      "Remember to send the quarterly report before noon, and call the dentist to move "
      "Thursday's appointment. The weather will be cloudy with light rain in the afternoon.");
  auto minute = dir / "minute.wav";
  // Repeated and cut to exactly one minute.
  sox(dir, {speech.string(), minute.string(), "repeat", "10", "trim", "0", "60"});
  Fixtures f;
  f.stereo48k = kelo::testing::read_f32(dir, minute, 48000, 2);
  f.mp3 = kelo::testing::read_bytes(kelo::testing::to_mp3(dir, minute));
  return f;
}

void rtf_counter(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(
      kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void capture_path(benchmark::State& state) {
  const auto& audio = fixtures->stereo48k;
  for (auto _ : state) {
    kelo::resample::Resampler resampler(2, 48000);
    kelo::audio::Framer framer(kelo::audio::kFrameSamples);
    kelo::voice::EndOfTurn end_of_turn;
    kelo::voice::LevelTrigger trigger;
    std::vector<std::int16_t> mono;
    std::size_t turns = 0;
    for (std::size_t at = 0; at < audio.size(); at += kBlockFrames * 2) {
      std::size_t n = std::min(kBlockFrames * 2, audio.size() - at);
      mono.clear();
      resampler.push(std::span<const float>(audio).subspan(at, n), mono);
      for (const auto& frame : framer.push(mono)) {
        benchmark::DoNotOptimize(kelo::voice::loudness(frame));  // the microphone meter
        benchmark::DoNotOptimize(trigger.check(frame));
        auto step = end_of_turn.step(frame);
        if (step != kelo::voice::TurnStep::Waiting && step != kelo::voice::TurnStep::Speaking) {
          end_of_turn = kelo::voice::EndOfTurn();
          ++turns;
        }
      }
    }
    benchmark::DoNotOptimize(turns);
  }
  rtf_counter(state);
}
BENCHMARK(capture_path)->Unit(benchmark::kMillisecond)->UseRealTime();

void mp3_decode(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = kelo::player::decode(fixtures->mp3);
    if (!decoded) {
      state.SkipWithError(decoded.error().sentence.c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded->samples.data());
  }
  rtf_counter(state);
}
BENCHMARK(mp3_decode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console table, then one plain line per benchmark with its real-time factor.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("rtf");
      if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
      char line[200];
      std::snprintf(line, sizeof line, "%s: real-time factor %.2e (s of work per s of audio)",
                    run.benchmark_name().c_str(), static_cast<double>(it->second.value));
      lines_.emplace_back(line);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& line : lines_) std::printf("%s\n", line.c_str());
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path dir = pattern;
  int rc = 0;
  try {
    Fixtures f = make_fixtures(dir);
    fixtures = &f;
    std::printf("audio: %.1f s of 48 kHz stereo speech, MP3 of %zu bytes\n",
                static_cast<double>(f.stereo48k.size()) / 2 / 48000, f.mp3.size());
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fixtures = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voice_bench: %s (needs espeak-ng, sox and lame)\n", e.what());
    rc = 1;
  }
  std::filesystem::remove_all(dir);
  benchmark::Shutdown();
  return rc;
}
