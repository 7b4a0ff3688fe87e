#include "shell/native_presence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fake_platform.h"
#include "fixture.h"
#include "shell/png_image.h"
#include "shell/sprite_sheet.h"
#include "temp_dir.h"
#include "util/clock.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using native_presence::CharacterState;
using native_presence::NativePresence;

TEST(NativePresence, FrameFollowsElapsedTimeOnlyForAnimatedStatesWithMotion) {
  const Clock::Instant t0{};
  struct Case {
    CharacterState state;
    bool reduced_motion;
    std::chrono::milliseconds elapsed;
    int frame;
  };
  const Case cases[] = {
      {CharacterState::Listening, true, 750ms, 0},  // reduced motion holds frame 0
      {CharacterState::Listening, false, 0ms, 0},    {CharacterState::Listening, false, 249ms, 0},
      {CharacterState::Listening, false, 250ms, 1},  {CharacterState::Listening, false, 1999ms, 7},
      {CharacterState::Listening, false, 2000ms, 0}, {CharacterState::Success, false, 2750ms, 3},
      {CharacterState::Idle, false, 750ms, 0},       {CharacterState::Waiting, false, 750ms, 0},
      {CharacterState::Error, false, 750ms, 0},      {CharacterState::Sleeping, false, 750ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << json::enum_name(c.state) << " " << c.elapsed.count());
    NativePresence::Snapshot s{c.reduced_motion, c.state, t0};
    EXPECT_EQ(native_presence::frame_at(s, t0 + c.elapsed), c.frame);
  }
}

TEST(NativePresence, ReadsOnlyTheTwelveStateNames) {
  EXPECT_EQ(json::write(CharacterState::Coding), Json("coding"));
  EXPECT_EQ(native_presence::label(CharacterState::Coding), "Building");
  for (const char* bad : {"Idle", "idle ", "unknown", ""})
    EXPECT_FALSE(json::read<CharacterState>(Json(bad))) << bad;
  EXPECT_FALSE(json::read<CharacterState>(Json(3)));
}

class AnimatorTest : public ::testing::Test {
 protected:
  AnimatorTest() {
    app_.use_clock(clock_);
    for (int s = 0; s < native_presence::kStates; ++s)
      for (int f = 0; f < native_presence::kFramesPerState; ++f)
        files_.push_back(fmt::format("{}-{}", json::enum_name(static_cast<CharacterState>(s)), f));
  }

  // The icon and tooltip calls of one tick.
  std::pair<std::string, std::vector<std::string>> tick(native_presence::Animator& a) {
    {
      std::lock_guard lock(app_.mutex);
      app_.tray_icon.clear();
    }
    app_.clear_records();
    a.tick();
    auto calls = app_.calls();
    std::lock_guard lock(app_.mutex);
    return {app_.tray_icon.string(), calls};
  }

  FakeClock clock_;
  testing::FakePlatform app_;
  std::shared_ptr<NativePresence> presence_ = std::make_shared<NativePresence>(clock_.now());
  std::vector<std::filesystem::path> files_;
};

TEST_F(AnimatorTest, DrawsOnlyWhenTheStateOrFrameChanges) {
  native_presence::Animator a(app_, *presence_, files_);
  auto first = tick(a);
  EXPECT_EQ(first.first, "idle-0");
  EXPECT_EQ(first.second, std::vector<std::string>{"set_tray_tooltip Kelo · Ready when you are"});

  clock_.advance(1s);
  auto still = tick(a);
  EXPECT_EQ(still.first, "");
  EXPECT_TRUE(still.second.empty());

  // Reduced motion (the start value) shows frame 0 of the new state only.
  presence_->set(CharacterState::Listening, true, clock_.now());
  EXPECT_EQ(tick(a).first, "listening-0");
  clock_.advance(600ms);
  EXPECT_EQ(tick(a).first, "");

  // With motion the cycle restarts at frame 0 and steps every 250 ms, tooltip unchanged.
  presence_->set(CharacterState::Listening, false, clock_.now());
  EXPECT_EQ(tick(a).first, "");  // frame 0 of the same state is already shown
  std::vector<std::string> shown;
  for (int i = 1; i <= 8; ++i) {
    clock_.advance(250ms);
    auto drawn = tick(a);
    shown.push_back(drawn.first);
    EXPECT_TRUE(drawn.second.empty()) << "no tooltip change within a state";
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{"listening-1", "listening-2", "listening-3", "listening-4",
                                      "listening-5", "listening-6", "listening-7", "listening-0"}));

  // The same report again does not restart the cycle.
  clock_.advance(250ms);
  presence_->set(CharacterState::Listening, false, clock_.now());
  EXPECT_EQ(tick(a).first, "listening-1");

  auto waiting = (presence_->set(CharacterState::Waiting, false, clock_.now()), tick(a));
  EXPECT_EQ(waiting.first, "waiting-0");
  EXPECT_EQ(waiting.second,
            std::vector<std::string>{"set_tray_tooltip Kelo · Waiting for your approval"});
  clock_.advance(500ms);
  EXPECT_EQ(tick(a).first, "");
}

TEST_F(AnimatorTest, WithoutATrayNothingIsDrawnButTheStateCountsAsShown) {
  {
    std::lock_guard lock(app_.mutex);
    app_.tray = false;
  }
  native_presence::Animator a(app_, *presence_, files_);
  EXPECT_EQ(tick(a).first, "");
  {
    std::lock_guard lock(app_.mutex);
    app_.tray = true;
  }
  EXPECT_EQ(tick(a).first, "");
  presence_->set(CharacterState::Thinking, true, clock_.now());
  auto drawn = tick(a);
  EXPECT_EQ(drawn.first, "thinking-0");
  EXPECT_EQ(drawn.second, std::vector<std::string>{"set_tray_tooltip Kelo · Thinking"});
}

png::Image solid(int w, int h) {
  return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0)};
}

TEST(SpriteSheet, FramesAreCutRowByStateColumnByFrame) {
  auto sheet = solid(512, 768);
  // Mark each frame's top-left and bottom-right pixel with its state and frame.
  for (int s = 0; s < 12; ++s)
    for (int f = 0; f < 8; ++f)
      for (auto [x, y] : {std::pair{64 * f, 64 * s}, std::pair{64 * f + 63, 64 * s + 63}}) {
        auto* p = &sheet.rgba[(static_cast<std::size_t>(y) * 512 + x) * 4];
        p[0] = static_cast<std::uint8_t>(s);
        p[1] = static_cast<std::uint8_t>(f);
        p[3] = 255;
      }
  auto frames = native_presence::cut_frames(sheet);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 96u);
  for (int s = 0; s < 12; ++s)
    for (int f = 0; f < 8; ++f) {
      const auto& frame = (*frames)[static_cast<std::size_t>(s * 8 + f)];
      ASSERT_EQ(frame.width, 64);
      ASSERT_EQ(frame.height, 64);
      for (std::size_t at : {std::size_t{0}, std::size_t{(63 * 64 + 63) * 4}}) {
        EXPECT_EQ(frame.rgba[at], s);
        EXPECT_EQ(frame.rgba[at + 1], f);
        EXPECT_EQ(frame.rgba[at + 3], 255);
      }
    }
  EXPECT_FALSE(native_presence::cut_frames(solid(512, 704)));
  EXPECT_FALSE(native_presence::cut_frames(solid(64, 64)));
}

TEST(SpriteSheet, TheCompiledInSheetHasAFigureInEveryFrameAndMovesOnlyWhereAnimated) {
  auto sheet = png::decode(native_presence::sprite_sheet_png());
  ASSERT_TRUE(sheet) << sheet.error().detail;
  auto frames = native_presence::cut_frames(*sheet);
  ASSERT_TRUE(frames);
  for (int s = 0; s < 12; ++s) {
    auto state = static_cast<CharacterState>(s);
    SCOPED_TRACE(json::enum_name(state));
    int opaque = 0;
    const auto& first = (*frames)[static_cast<std::size_t>(s * 8)];
    for (std::size_t i = 3; i < first.rgba.size(); i += 4) opaque += first.rgba[i] > 128;
    EXPECT_GT(opaque, 64 * 64 / 5);
    bool moves = false;
    for (int f = 1; f < 8; ++f) moves |= (*frames)[static_cast<std::size_t>(s * 8 + f)] != first;
    EXPECT_EQ(moves, native_presence::is_animated(state));
  }
}

TEST(SpriteSheet, StartWritesTheFramesAndDrawsTheTray) {
  testing::TempDir dir;
  NativePresence presence{Clock::Instant{}};  // outlives the runtime's ticks
  testing::FakePlatform app;
  ASSERT_TRUE(native_presence::start_from(app, presence, native_presence::sprite_sheet_png(),
                                          dir / "tray"));
  ASSERT_TRUE(app.runtime().drain_for(10s)) << "the frames are written off the main thread";
  ASSERT_TRUE(presence.has_animation());

  std::filesystem::path icon;
  for (int i = 0; i < 500 && icon.empty(); ++i) {
    {
      std::lock_guard lock(app.mutex);
      icon = app.tray_icon;
    }
    if (icon.empty()) std::this_thread::sleep_for(10ms);
  }
  presence.stop_animation();
  app.runtime().drain();

  EXPECT_EQ(icon, dir / "tray" / "presence-idle-0.png");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "tray")) {
    if (entry.path().filename() == ".complete") continue;  // written last, once all are there
    ++files;
    EXPECT_EQ(entry.path().extension(), ".png");
  }
  EXPECT_EQ(files, 96);
  EXPECT_TRUE(std::filesystem::exists(dir / "tray" / ".complete"));
  auto bytes = testing::read_file(dir / "tray" / "presence-coding-5.png");
  auto frame = png::decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 64);
  EXPECT_EQ(frame->height, 64);
  EXPECT_EQ(app.tray_tooltip, "Kelo · Ready when you are");
}

// A still state keeps no timer (no idle wake-ups, nothing to hold up quitting); a moving one
// ticks until the page reports a still state again.
TEST(SpriteSheet, TheAnimationTicksOnlyWhileTheStateMoves) {
  testing::TempDir dir;
  FakeClock clock;
  NativePresence presence{clock.now()};
  testing::FakePlatform app;
  app.use_clock(clock);
  ASSERT_TRUE(native_presence::start_from(app, presence, native_presence::sprite_sheet_png(),
                                          dir / "tray"));
  ASSERT_TRUE(app.runtime().drain_for(10s)) << "idle at start: nothing pending";
  {
    std::lock_guard lock(app.mutex);
    EXPECT_EQ(app.tray_icon, dir / "tray" / "presence-idle-0.png");
  }

  native_presence::set_native_presence(app, presence, "main", CharacterState::Speaking, false);
  for (int tick = 0; tick < 2; ++tick) {
    clock.wait_for_sleepers(1);
    clock.advance(native_presence::kTick);
  }
  clock.wait_for_sleepers(1);
  EXPECT_FALSE(app.runtime().drain_for(100ms)) << "a moving state keeps ticking";
  {
    std::lock_guard lock(app.mutex);
    EXPECT_NE(app.tray_icon.filename().string().find("presence-speaking-"), std::string::npos)
        << app.tray_icon;
  }

  native_presence::set_native_presence(app, presence, "main", CharacterState::Error, false);
  clock.advance(native_presence::kTick);
  EXPECT_TRUE(app.runtime().drain_for(10s)) << "a still state stops the ticks";
  std::lock_guard lock(app.mutex);
  EXPECT_EQ(app.tray_icon, dir / "tray" / "presence-error-0.png");
}

TEST(SpriteSheet, AnUnreadableSheetStartsNoAnimationAndIsLogged) {
  testing::TempDir dir;
  NativePresence presence{Clock::Instant{}};
  testing::FakePlatform app;
  auto sink = std::make_shared<testing::RecordingSink>();
  log::set_sink_for_testing(sink);
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  ASSERT_TRUE(native_presence::start_from(app, presence, junk, dir / "tray"));
  ASSERT_TRUE(app.runtime().drain_for(10s));
  log::set_sink_for_testing(nullptr);
  EXPECT_FALSE(presence.has_animation());
  EXPECT_EQ(sink->all(),
            std::vector<std::string>{
                "OTHER kelo_desktop_lib: tray animation: The image isn't a readable PNG file."});
}

// The frames are written once: a second start with the folder complete uses them as they are
// (the main thread then only checks one file) and a sheet that changed is not read at all.
TEST(SpriteSheet, FramesAreWrittenOncePerFolder) {
  testing::TempDir dir;
  {
    NativePresence presence{Clock::Instant{}};
    testing::FakePlatform app;
    ASSERT_TRUE(native_presence::start_from(app, presence, native_presence::sprite_sheet_png(),
                                            dir / "v1"));
    ASSERT_TRUE(app.runtime().drain_for(10s));
    ASSERT_TRUE(presence.has_animation());
  }
  const auto written = std::filesystem::last_write_time(dir / "v1" / "presence-idle-0.png");
  NativePresence presence{Clock::Instant{}};
  testing::FakePlatform app;
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  ASSERT_TRUE(native_presence::start_from(app, presence, junk, dir / "v1"));
  EXPECT_TRUE(presence.has_animation()) << "started at once";
  ASSERT_TRUE(app.runtime().drain_for(10s));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "v1" / "presence-idle-0.png"), written);
  std::lock_guard lock(app.mutex);
  EXPECT_EQ(app.tray_icon, dir / "v1" / "presence-idle-0.png");
}

}  // namespace
}  // namespace kelo
