#include "state/subsystems.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/commands.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace kelo {
namespace {

using testing::FakePlatform;
using testing::TempDir;

// A subsystem that is not built must say so wherever a person asked for something, and must
// not pretend to have done it.
TEST(NotBuiltSubsystems, AnswerThatTheyAreNotInThisBuild) {
  TempDir dir;
  FakePlatform app(dir.path());
  const Subsystems& parts = subsystems(app);

  auto listened = parts.voice->start_listening(app);
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().sentence, commands::kNotInThisBuild);

  auto tested = parts.voice->mic_test(app, true);
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().sentence, commands::kNotInThisBuild);
  EXPECT_TRUE(parts.voice->mic_test(app, false)) << "stopping a test that never ran is no fault";

  EXPECT_FALSE(parts.meetings->busy(app));
  parts.meetings->toggle(app);
  auto calls = app.calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c.find("notify") == 0 && c.find(commands::kNotInThisBuild) != std::string::npos;
  })) << "the tray's meeting item has no page to answer it: a notification says it";
}

TEST(NotBuiltSubsystems, ARegisteredRecordReplacesThem) {
  TempDir dir;
  FakePlatform app(dir.path());
  struct Listening final : VoiceControl {
    void spawn(platform::App&, modes::VoiceMode, const std::optional<std::string>&,
               const std::optional<std::string>&) override {}
    Status start_listening(platform::App&) override { return ok_status(); }
    void cancel_listening(platform::App&) override {}
    void set_mode(platform::App&, modes::VoiceMode) override {}
    Status mic_test(platform::App&, bool) override { return ok_status(); }
    void set_input_device(platform::App&, const std::optional<std::string>&) override {}
    void set_output_device(platform::App&, const std::string&) override {}
    void stop_speaking(platform::App&) override {}
    void stop_playback(platform::App&) override {}
    bool pause_playback(platform::App&) override { return false; }
    bool resume_playback(platform::App&) override { return false; }
  };
  auto parts = std::make_shared<Subsystems>();
  parts->voice = std::make_shared<Listening>();
  app.manage(parts);
  EXPECT_TRUE(subsystems(app).voice->start_listening(app));
  EXPECT_FALSE(subsystems(app).meetings->busy(app));
}

}  // namespace
}  // namespace kelo
