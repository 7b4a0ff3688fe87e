// The detector's cost per frame and the runtime check before a load. See CMakeLists.txt.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "voice/assets.h"
#include "voice/kws.h"
#include "wake_support.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Every frame gives a partial result with two timed words, as a recognizer in the middle of
// an utterance does: the detector parses it, checks the words and counts a hit.
void BM_ProcessFrame(benchmark::State& state) {
  testing::TempDir dir;
  const std::string partial =
      R"(P {"partial_result":[{"conf":0.97,"end":0.62,"start":0.31,"word":"hey"},)"
      R"({"conf":0.95,"end":1.02,"start":0.66,"word":"ada"}],"partial":"hey ada"})";
  std::string script;
  for (int i = 0; i < 200; ++i) script += partial + "\n";
  auto manifest = testing::install_voice_files(dir / "vosk", testing::fake_runtime(), "hey\nada\n",
                                               {{"script.txt", script}});
  std::vector<std::int16_t> frame(512, 100);
  for (auto _ : state) {
    state.PauseTiming();
    auto kws = kws::Kws::load(dir / "vosk/runtime", dir / "vosk/model", "Ada", manifest);
    state.ResumeTiming();
    for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize((*kws)->process(frame));
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_ProcessFrame)->Unit(benchmark::kMillisecond);

void BM_VerifyRealRuntime(benchmark::State& state) {
  if (!fs::is_regular_file(KELO_REAL_LIBVOSK)) {
    state.SkipWithError("run the wake tests first: they fetch the real runtime");
    return;
  }
  testing::TempDir dir;
  auto manifest = testing::install_voice_files(dir / "vosk", KELO_REAL_LIBVOSK, "");
  for (auto _ : state) {
    auto verified = assets::verify_runtime(dir / "vosk/runtime", manifest);
    if (!verified) state.SkipWithError(verified.error().sentence.c_str());
  }
}
BENCHMARK(BM_VerifyRealRuntime)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
