#include "shell/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "shell/shell.h"
#include "shell/shortcut.h"
#include "state/app_state.h"
#include "state/auth.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"
#include "updates/updates.h"

namespace kelo {
namespace {

using testing::FakePlatform;
using testing::TempDir;

const std::pair<std::string, std::string> kItem{"com.voruvudezivev.kelo", "session"};

class SettingsTest : public ::testing::Test {
 public:
  void SetUp() override {
    parts.voice->on_set_mode = [this](platform::App&, modes::VoiceMode m) {
      modes_sent.push_back(m);
    };
    parts.voice->on_set_input_device = [this](platform::App&, const std::optional<std::string>& d) {
      inputs.push_back(d);
    };
    parts.voice->on_set_output_device = [this](platform::App&, const std::string& d) {
      outputs.push_back(d);
    };
    parts.computer->on_kick = [this](platform::App&) { ++kicks; };
  }

  void start(prefs::Prefs p = {}, std::optional<auth::Session> session = std::nullopt) {
    shell = std::make_unique<Shell>(app, parts.record(), app.clock().now());
    shell->state = std::make_shared<AppState>(app, dir / "state.json", p, session, shell->parts);
    ASSERT_TRUE(register_hotkey(*shell, p.hotkey) ||
                register_hotkey(*shell, shortcut::kDefaultTalk));
    app.clear_records();
  }
  prefs::Prefs stored() {
    if (shell && shell->state) shell->state->flush_prefs();
    return prefs::load(dir / "state.json");
  }
  std::vector<std::string> shortcut_names() {
    std::lock_guard lock(app.mutex);
    std::vector<std::string> out;
    for (const auto& [name, fn] : app.shortcuts) out.push_back(name);
    return out;
  }
  int count_calls(std::string_view prefix) {
    auto calls = app.calls();
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }

  TempDir dir;
  testing::FakeSubsystems parts;
  std::unique_ptr<Shell> shell;  // outlives the platform's runtime, as in run()
  FakePlatform app{dir.path()};
  std::vector<modes::VoiceMode> modes_sent;
  std::vector<std::optional<std::string>> inputs;
  std::vector<std::string> outputs;
  int kicks = 0;
};

TEST_F(SettingsTest, AnUpdateTouchesOnlyWhatItNames) {
  start();
  PrefsUpdate u;
  u.speak_replies = false;
  auto now = set_prefs(*shell, *shell->state, u);
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->speak_replies);
  EXPECT_FALSE(stored().speak_replies) << "saved at once";
  EXPECT_EQ(count_calls("register_shortcut"), 0);
  EXPECT_EQ(count_calls("set_autostart"), 0);
  EXPECT_TRUE(modes_sent.empty() && inputs.empty() && outputs.empty());
  EXPECT_EQ(kicks, 0);

  u = {};
  u.hotkey = std::string(prefs::kDefaultHotkey);  // the current one: not registered again
  ASSERT_TRUE(set_prefs(*shell, *shell->state, u));
  EXPECT_EQ(count_calls("register_shortcut"), 0);
}

TEST_F(SettingsTest, EachSettingReachesTheRunningSystemAndTheFile) {
  start();
  PrefsUpdate u;
  u.hotkey = "Ctrl+Alt+K";
  u.voice_mode = modes::VoiceMode::Handsfree;
  u.autostart = false;
  u.input_device = "USB Mic";
  u.output_device = "Speakers";
  u.auto_approve_checks = false;
  auto now = set_prefs(*shell, *shell->state, u);
  ASSERT_TRUE(now) << now.error().sentence;

  EXPECT_EQ(shortcut_names(), (std::vector<std::string>{"CommandOrControl+Shift+M", "Ctrl+Alt+K"}));
  EXPECT_FALSE(app.autostart);
  EXPECT_EQ(modes_sent, std::vector<modes::VoiceMode>{modes::VoiceMode::Handsfree});
  EXPECT_EQ(inputs, (std::vector<std::optional<std::string>>{"USB Mic"}));
  EXPECT_EQ(outputs, std::vector<std::string>{"Speakers"});

  prefs::Prefs file = stored();
  EXPECT_EQ(file, *now);
  EXPECT_EQ(file.hotkey, "Ctrl+Alt+K");
  EXPECT_EQ(file.voice_mode, modes::VoiceMode::Handsfree);
  EXPECT_FALSE(file.autostart);
  EXPECT_EQ(file.input_device, "USB Mic");
  EXPECT_EQ(file.output_device, "Speakers");
  EXPECT_FALSE(file.auto_approve_checks);

  // Empty device names mean the system's default: stored as none, and the voice thread is told.
  u = {};
  u.input_device = "";
  u.output_device = "";
  now = set_prefs(*shell, *shell->state, u);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->input_device, std::nullopt);
  EXPECT_EQ(now->output_device, std::nullopt);
  EXPECT_EQ(inputs.back(), std::nullopt);
  EXPECT_EQ(outputs.back(), "");
}

TEST_F(SettingsTest, ComputerAccessRulesAndLoopRestarts) {
  struct Case {
    const char* name;
    bool computer_before, data_before;
    std::optional<bool> computer, data;
    bool computer_after, data_after;
    int kicks;
  };
  const Case cases[] = {
      {"access off turns data off", true, true, false, true, false, false, 1},
      {"both on from both off", false, false, true, true, true, true, 1},
      {"data alone without access", false, false, std::nullopt, true, false, false, 1},
      {"data off while on", true, true, std::nullopt, false, true, false, 1},
      {"same access, same data", true, true, true, true, true, true, 0},
      {"access on keeps data off", false, false, true, std::nullopt, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    FakePlatform a(d.path());
    int k = 0;
    testing::FakeSubsystems p;
    p.computer->on_kick = [&k](platform::App&) { ++k; };
    prefs::Prefs before;
    before.computer_access = c.computer_before;
    before.data_access = c.data_before;
    Shell s(a, p.record(), a.clock().now());
    s.state = std::make_shared<AppState>(a, d / "state.json", before, std::nullopt, s.parts);
    PrefsUpdate u;
    u.computer_access = c.computer;
    u.data_access = c.data;
    auto now = set_prefs(s, *s.state, u);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->computer_access, c.computer_after);
    EXPECT_EQ(now->data_access, c.data_after);
    EXPECT_EQ(k, c.kicks);
  }
}

TEST_F(SettingsTest, ARejectedShortcutChangesNothing) {
  start();
  PrefsUpdate u;
  u.hotkey = "Ctrl+Nope";
  u.autostart = false;
  u.speak_replies = false;
  auto now = set_prefs(*shell, *shell->state, u);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().sentence, "That shortcut isn't valid: unknown key `Nope`");
  EXPECT_EQ(count_calls("set_autostart"), 0);
  EXPECT_EQ(shell->state->prefs(), prefs::Prefs{});
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  EXPECT_EQ(shortcut_names(),
            (std::vector<std::string>{"CommandOrControl+Shift+M", "CommandOrControl+Shift+Space"}));

  // Refused by the desktop: the previous shortcut is registered again.
  {
    std::lock_guard lock(app.mutex);
    app.refused_shortcuts.insert("Ctrl+Alt+K");
  }
  u = {};
  u.hotkey = "Ctrl+Alt+K";
  now = set_prefs(*shell, *shell->state, u);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().sentence,
            "Couldn't use that shortcut (another app may own it): couldn't register Ctrl+Alt+K");
  EXPECT_EQ(shortcut_names(),
            (std::vector<std::string>{"CommandOrControl+Shift+M", "CommandOrControl+Shift+Space"}));
}

TEST_F(SettingsTest, ARejectedShortcutAfterAnUnusableOneFallsBackToTheDefault) {
  // Start-up could not use the stored shortcut and registered the default instead.
  prefs::Prefs p;
  p.hotkey = "Ctrl+Nope";
  start(p);
  ASSERT_EQ(shortcut_names(),
            (std::vector<std::string>{"CommandOrControl+Shift+M", "CommandOrControl+Shift+Space"}));
  PrefsUpdate u;
  u.hotkey = "Ctrl+Alsobad";
  auto now = set_prefs(*shell, *shell->state, u);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().sentence, std::string("That shortcut isn't valid: unknown key `Alsobad`") +
                                      std::string(kShortcutFellBack));
  EXPECT_EQ(shortcut_names(),
            (std::vector<std::string>{"CommandOrControl+Shift+M", "CommandOrControl+Shift+Space"}))
      << "the user keeps a working talk shortcut";
  EXPECT_EQ(shell->state->prefs().hotkey, "Ctrl+Nope");
}

TEST_F(SettingsTest, ResetWritesTheMarkerAndRestarts) {
  start({}, auth::Session{"https://kelo.example", "tok"});
  ASSERT_TRUE(testing::off_main([&] {
    return auth::save(app.keyring(), auth::Session{"https://kelo.example", "tok"});
  }));
  app.autostart = true;
  ASSERT_TRUE(testing::off_main([&] { return reset_computer(*shell->state); }));
  EXPECT_FALSE(app.autostart);
  EXPECT_FALSE(testing::off_main([&] {
                 return app.keyring().read(kItem.first, kItem.second);
               })->has_value());
  EXPECT_EQ(testing::read_file(dir / "reset.pending"), "reset");
  EXPECT_EQ(app.restarts, 1);
}

TEST_F(SettingsTest, ResetIsRefusedWhileSomethingWouldBeCutShort) {
  struct Case {
    const char* name;
    std::function<void(SettingsTest&)> arrange;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"meeting",
       [](SettingsTest& t) { t.parts.meetings->on_busy = [](platform::App&) { return true; }; },
       kResetDuringMeeting},
      {"voice download",
       [](SettingsTest& t) {
         t.shell->state->voice_status.with([](modes::VoiceStatus& s) { s.downloading = true; });
       },
       kResetDuringVoiceDownload},
      {"update install", [](SettingsTest& t) { t.parts.updates->installing = true; },
       kResetDuringUpdate},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts.meetings->on_busy = nullptr;
    shell->state->voice_status.with([](modes::VoiceStatus& s) { s.downloading = false; });
    parts.updates->installing = false;
    app.autostart = true;
    c.arrange(*this);
    auto reset = testing::off_main([&] { return reset_computer(*shell->state); });
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().sentence, c.sentence);
    EXPECT_TRUE(app.autostart);
    EXPECT_FALSE(std::filesystem::exists(dir / "reset.pending"));
    EXPECT_EQ(app.restarts, 0);
  }
}

TEST_F(SettingsTest, AFailedResetStepStopsBeforeTheMarker) {
  start();
  dynamic_cast<testing::FakeKeyring&>(app.keyring()).failure = "the keyring is locked";
  auto reset = testing::off_main([&] { return reset_computer(*shell->state); });
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().sentence,
            "Couldn't clear your sign-in from the keychain: the keyring is locked");
  EXPECT_FALSE(std::filesystem::exists(dir / "reset.pending"));
  EXPECT_EQ(app.restarts, 0);

  dynamic_cast<testing::FakeKeyring&>(app.keyring()).failure.reset();
  app.autostart_failure = "no autostart folder";
  reset = testing::off_main([&] { return reset_computer(*shell->state); });
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().sentence, "no autostart folder");
}

class PendingResetTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::write_file(dir / "reset.pending", "reset");
    std::filesystem::create_directories(dir / "vosk" / "model");
    testing::write_file(dir / "vosk" / "model" / "x", "x");
    std::filesystem::create_directories(dir / "meetings");
    testing::write_file(dir / "state.json", "{}");
    ASSERT_TRUE(testing::off_main([&] {
      return auth::save(app.keyring(), auth::Session{"https://kelo.example", "tok"});
    }));
  }
  testing::FakeKeyring& keyring() { return dynamic_cast<testing::FakeKeyring&>(app.keyring()); }

  TempDir dir;
  FakePlatform app{dir.path()};
};

TEST_F(PendingResetTest, WipesEverythingAndRemovesTheMarker) {
  std::filesystem::remove_all(dir / "meetings");  // a missing folder is skipped
  auto done = testing::off_main([&] { return complete_pending_reset(app, dir.path()); });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, PendingReset::Done);
  for (const char* gone : {"reset.pending", "vosk", "meetings", "state.json"})
    EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
  EXPECT_FALSE(
      testing::off_main([&] { return keyring().read(kItem.first, kItem.second); })->has_value());
}

TEST_F(PendingResetTest, AnUnreachableKeychainDoesNotBlockTheStart) {
  keyring().failure = "no secret service";
  auto done = testing::off_main([&] { return complete_pending_reset(app, dir.path()); });
  ASSERT_TRUE(done) << done.error().sentence;
  EXPECT_EQ(*done, PendingReset::KeychainLeft);
  for (const char* gone : {"vosk", "meetings", "state.json"})
    EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
  EXPECT_EQ(testing::read_file(dir / "reset.pending"), "keychain");

  // The next start finds only the keychain step left. New data made meanwhile stays.
  testing::write_file(dir / "state.json", "{\"speak_replies\": false}");
  done = testing::off_main([&] { return complete_pending_reset(app, dir.path()); });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, PendingReset::KeychainLeft);
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));

  keyring().failure.reset();
  done = testing::off_main([&] { return complete_pending_reset(app, dir.path()); });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, PendingReset::Done);
  EXPECT_FALSE(std::filesystem::exists(dir / "reset.pending"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));
  EXPECT_FALSE(
      testing::off_main([&] { return keyring().read(kItem.first, kItem.second); })->has_value());
}

TEST_F(PendingResetTest, AMarkerThatIsNotAFileIsNoReset) {
  std::filesystem::remove(dir / "reset.pending");
  std::filesystem::create_directories(dir / "reset.pending");
  auto done = testing::off_main([&] { return complete_pending_reset(app, dir.path()); });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, PendingReset::None);
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));
  EXPECT_TRUE(
      testing::off_main([&] { return keyring().read(kItem.first, kItem.second); })->has_value());
}

}  // namespace
}  // namespace kelo
