// The loader against the real speech runtime (the Linux library that npm's vosk@0.3.39 ships).
// No English model can be had here, so what is proven is the loading itself: the library opens,
// every function the detector needs is found by name, and a missing model is reported.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "voice/kws.h"
#include "wake_support.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

TEST(RealRuntimeTest, OpensTheLibraryAndReportsAMissingModel) {
  ASSERT_TRUE(fs::is_regular_file(KELO_REAL_LIBVOSK)) << "fetched by wake_fetch_libvosk";
  testing::TempDir dir;
  const fs::path root = dir / "vosk";
  auto manifest = testing::install_voice_files(root, KELO_REAL_LIBVOSK, "");
  fs::remove_all(root / "model");
  auto loaded = kws::Kws::load(root / "runtime", root / "model", "Kelo", manifest);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().sentence,
            "The speech model didn't load — try downloading the voice files again.");
}

TEST(RealRuntimeTest, RefusesTheRealLibraryWhenItNoLongerMatchesItsArchive) {
  testing::TempDir dir;
  const fs::path root = dir / "vosk";
  auto manifest = testing::install_voice_files(root, KELO_REAL_LIBVOSK, "");
  // Another build of the library in its place: never opened.
  fs::remove(root / "runtime/libvosk.so");
  fs::copy_file(testing::fake_runtime(), root / "runtime/libvosk.so");
  auto loaded = kws::Kws::load(root / "runtime", root / "model", "Kelo", manifest);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().sentence,
            "A speech engine library changed. Download voice files again before using it.");
}

}  // namespace
}  // namespace kelo
