#include "shell/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/checks.h"
#include "fixture.h"
#include "shell/shortcut.h"
#include "shell/tray.h"
#include "state/prefs.h"
#include "updates/updates.h"

namespace kelo {
namespace {

using testing::kSession;
using testing::read_file;
using testing::write_file;

const std::pair<std::string, std::string> kItem{"com.voruvudezivev.kelo", "session"};

class SetupTest : public ::testing::Test, public testing::ShellFixture {
 protected:
  SetupTest() {
    log::set_sink_for_testing(sink);
    log::set_max_level(log::Level::Info);
    std::filesystem::create_directories(data());
  }
  ~SetupTest() override { log::set_sink_for_testing(nullptr); }

  std::filesystem::path data() { return dir / "data"; }
  void store_session(const auth::Session& s) {
    ASSERT_TRUE(testing::off_main(
        [&] { return app.keyring().write(kItem.first, kItem.second, json::write_text(s)); }));
  }
  bool logged(const std::string& line) {
    auto lines = sink->all();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
};

TEST_F(SetupTest, ANormalStartBuildsEverythingHiddenAndGreets) {
  ASSERT_TRUE(setup_app(*shell));

  EXPECT_TRUE(logged("INFO kelo_desktop_lib: Kelo 0.2.41 starting"));
  EXPECT_TRUE(started_at().has_value());

  // Windows in the configuration's order; "main" hidden although configured visible.
  EXPECT_EQ(app.created, (std::vector<std::pair<std::string, bool>>{
                             {"main", false}, {"overlay", false}, {"splash", false}}));
  EXPECT_TRUE(shell->greeting.pending);

  // The tray: nine entries, push checked, and the icon "kelo" with the default window icon.
  ASSERT_TRUE(app.tray_description);
  const platform::TrayDescription& tray = *app.tray_description;
  ASSERT_EQ(tray.menu.size(), 9u);
  const auto entries = tray::menu(modes::VoiceMode::Push, "Hey Kelo");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(tray.menu[i].id, entries[i].id);
    EXPECT_EQ(tray.menu[i].text, entries[i].text);
  }
  EXPECT_EQ(tray.menu[5].text, "Voice: \u201cHey Kelo\u201d");
  EXPECT_EQ(tray.menu[4].kind, platform::TrayItem::Kind::Check);
  EXPECT_TRUE(tray.menu[4].checked);
  EXPECT_EQ(tray.menu[3].kind, platform::TrayItem::Kind::Separator);
  EXPECT_EQ(tray.menu[2].accelerator, "CommandOrControl+Shift+M");
  EXPECT_EQ(tray.id, "kelo");
  EXPECT_EQ(tray.tooltip, "Kelo");
  EXPECT_EQ(tray.secondary_activate_item, "open");
  EXPECT_TRUE(tray.icon.empty()) << "the platform draws its default window icon";

  // Menu selections reach the handlers.
  tray.on_select("open");
  EXPECT_TRUE(visible("main"));

  // Shared state, the other subsystems' starts, and the shortcuts.
  EXPECT_TRUE(shell->state);
  EXPECT_TRUE(app_state().tray_meeting.get() && app_state().tray_modes.get());
  EXPECT_EQ(app_state().tray_listen.get(), "listen");
  EXPECT_EQ(counters->meetings_registered, 1);
  EXPECT_EQ(counters->computers_registered, 1);
  EXPECT_EQ(counters->voice_spawns, 1);
  EXPECT_EQ(counters->briefs_loops, 1);
  EXPECT_EQ(counters->wake_loads, 1);
  EXPECT_EQ(counters->agent_loops, 1);
  EXPECT_EQ(counters->kicks, 1);
  EXPECT_TRUE(app.is_shortcut_registered("CommandOrControl+Shift+Space"));
  EXPECT_TRUE(app.is_shortcut_registered(shortcut::kMeeting));
  EXPECT_FALSE(app.autostart) << "a copy in a build folder does not start at login by itself";
  // The tray's frames are written off the main thread; the animation starts once they are.
  ASSERT_TRUE(app.runtime().drain_for(std::chrono::seconds(30)));
  EXPECT_TRUE(shell->presence.has_animation());
}

TEST_F(SetupTest, StartedHiddenThereIsNoGreetingAndNoSplash) {
  app.argv = {"/usr/bin/kelo", "--hidden"};
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_EQ(app.created,
            (std::vector<std::pair<std::string, bool>>{{"main", false}, {"overlay", false}}));
  EXPECT_FALSE(shell->greeting.pending);
  EXPECT_FALSE(visible("main"));
}

TEST_F(SetupTest, OnlyOtherWindowsHonourTheirVisibleFlag) {
  app.definitions = {{"main", true}, {"overlay", true}, {"splash", true}};
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_EQ(app.created, (std::vector<std::pair<std::string, bool>>{
                             {"main", false}, {"overlay", true}, {"splash", false}}));
}

TEST(StartedHidden, LooksForTheExactFlagInEveryArgument) {
  EXPECT_TRUE(started_hidden({"--hidden"}));
  EXPECT_TRUE(started_hidden({"/usr/bin/kelo", "--x", "--hidden"}));
  EXPECT_FALSE(started_hidden({"/usr/bin/kelo"}));
  EXPECT_FALSE(started_hidden({"/usr/bin/kelo", "--Hidden", "--hidden=1", "hidden", " --hidden"}));
  EXPECT_FALSE(started_hidden({"/usr/bin/kelo", std::string("--hidden\0", 9)}));
}

TEST_F(SetupTest, APendingResetWipesTheComputersDataFirst) {
  write_file(data() / "reset.pending", "reset");
  std::filesystem::create_directories(data() / "vosk" / "model");
  write_file(data() / "vosk" / "model" / "x", "1");
  std::filesystem::create_directories(data() / "meetings" / "m1");
  prefs::Prefs p;
  p.hotkey = "Ctrl+Alt+K";
  ASSERT_TRUE(testing::off_main([&] { return prefs::save(data() / "state.json", p); }));
  store_session(kSession);

  ASSERT_TRUE(setup_app(*shell));
  for (const char* gone : {"reset.pending", "vosk", "meetings", "state.json.tmp"})
    EXPECT_FALSE(std::filesystem::exists(data() / gone)) << gone;
  EXPECT_FALSE(std::filesystem::exists(data() / "state.json"));
  prefs::Prefs first_start;
  first_start.autostart = false;  // the tests run from a build folder
  EXPECT_EQ(app_state().prefs(), first_start);
  EXPECT_FALSE(app_state().client());
  EXPECT_TRUE(testing::off_main([&] {
                return app.keyring().read(kItem.first, kItem.second);
              })->has_value() == false);
}

TEST_F(SetupTest, AWipeThatCannotReachTheKeychainStillStartsSignedOut) {
  write_file(data() / "reset.pending", "reset");
  std::filesystem::create_directories(data() / "vosk");
  prefs::Prefs p;
  p.hotkey = "Ctrl+Alt+K";
  ASSERT_TRUE(testing::off_main([&] { return prefs::save(data() / "state.json", p); }));
  dynamic_cast<testing::FakeKeyring&>(app.keyring()).failure = "the keyring is locked";

  auto result = setup_app(*shell);
  ASSERT_TRUE(result) << result.error().sentence;
  for (const char* gone : {"vosk", "state.json"})
    EXPECT_FALSE(std::filesystem::exists(data() / gone)) << gone;
  EXPECT_EQ(read_file(data() / "reset.pending"), "keychain") << "kept for the keychain step only";
  EXPECT_EQ(app_state().prefs().hotkey, prefs::Prefs{}.hotkey);
  EXPECT_FALSE(app_state().client());
}

// Launch at login starts on by itself only for an installed copy, at its first start and after a
// reset; what the person chose is kept either way.
struct AutostartCase {
  const char* name;
  bool installed;
  std::optional<bool> chosen;  // the stored preference; none: a first start
  bool reset;
  bool on;
};

class AutostartDefaultTest : public SetupTest,
                             public ::testing::WithParamInterface<AutostartCase> {};

TEST_P(AutostartDefaultTest, OnlyAnInstalledCopyStartsAtLoginByDefault) {
  const AutostartCase& c = GetParam();
  updates::Settings settings;
  if (c.installed) settings.install_dir = dir / "installed";
  parts->updates = std::make_shared<updates::Updates>(settings);
  if (c.chosen) {
    prefs::Prefs p;
    p.autostart = *c.chosen;
    ASSERT_TRUE(testing::off_main([&] { return prefs::save(data() / "state.json", p); }));
  }
  if (c.reset) write_file(data() / "reset.pending", "reset");
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_EQ(app.autostart, c.on);
  EXPECT_EQ(app_state().prefs().autostart, c.on);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, AutostartDefaultTest,
    ::testing::Values(AutostartCase{"InstalledFirstStart", true, std::nullopt, false, true},
                      AutostartCase{"InstalledAfterReset", true, false, true, true},
                      AutostartCase{"InstalledTurnedOff", true, false, false, false},
                      AutostartCase{"BuildFolderFirstStart", false, std::nullopt, false, false},
                      AutostartCase{"BuildFolderAfterReset", false, true, true, false},
                      AutostartCase{"BuildFolderTurnedOn", false, true, false, true}),
    [](const ::testing::TestParamInfo<AutostartCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(SetupTest, AMarkerThatIsAFolderIsNoReset) {
  std::filesystem::create_directories(data() / "reset.pending");
  std::filesystem::create_directories(data() / "vosk");
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_TRUE(std::filesystem::exists(data() / "vosk"));
  EXPECT_TRUE(std::filesystem::exists(data() / "reset.pending"));
}

TEST_F(SetupTest, TheWipeRemovesLinksButNotWhatTheyPointAt) {
  std::filesystem::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "keep", "1");
  std::filesystem::create_directory_symlink(dir / "elsewhere", data() / "vosk");
  write_file(data() / "reset.pending", "reset");
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data() / "vosk")));
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / "keep"));
}

TEST_F(SetupTest, AnInvalidStoredShortcutFallsBackToTheDefaultAndIsKept) {
  prefs::Prefs p;
  p.hotkey = "Ctrl+Nope";
  ASSERT_TRUE(testing::off_main([&] { return prefs::save(data() / "state.json", p); }));
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_TRUE(
      logged("WARN kelo_desktop_lib: hotkey: That shortcut isn't valid: unknown key `Nope`"));
  EXPECT_TRUE(app.is_shortcut_registered("CommandOrControl+Shift+Space"));
  EXPECT_TRUE(app.is_shortcut_registered(shortcut::kMeeting));
  EXPECT_EQ(app_state().prefs().hotkey, "Ctrl+Nope");
}

TEST_F(SetupTest, FailuresOfSideServicesAreOnlyLogged) {
  app.autostart_failure = "no autostart folder";
  app.refused_shortcuts.insert(std::string(shortcut::kMeeting));
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_TRUE(logged("WARN kelo_desktop_lib: autostart: no autostart folder"));
  EXPECT_TRUE(
      logged("WARN kelo_desktop_lib: meeting hotkey: couldn't register "
             "CommandOrControl+Shift+M"));
  EXPECT_TRUE(app.is_shortcut_registered("CommandOrControl+Shift+Space"));
}

TEST_F(SetupTest, TheSessionsAddressFillsAMissingLastServerInMemoryOnly) {
  ASSERT_TRUE(
      testing::off_main([&] { return prefs::save(data() / "state.json", prefs::Prefs{}); }));
  store_session(kSession);
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_EQ(app_state().prefs().last_server, kSession.server_url);
  EXPECT_FALSE(prefs::load(data() / "state.json").last_server);
  EXPECT_TRUE(app_state().client());
}

// A keychain that cannot be asked is not the same as a signed-out user: start-up goes on signed
// out and says why in the log.
TEST_F(SetupTest, ALockedKeychainAtStartIsLoggedNotReadAsSignedOut) {
  store_session(kSession);
  dynamic_cast<testing::FakeKeyring&>(app.keyring()).failure = "the keyring is locked";
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_FALSE(app_state().client());
  EXPECT_TRUE(
      logged("WARN kelo_desktop_lib: keychain: couldn't read your sign-in (the keyring is locked); "
             "starting signed out"));
}

TEST_F(SetupTest, ARetiredHostedSessionIsDroppedAndThePrefsSavedAtOnce) {
  store_session({"https://api.voruvudezivev.com", "old-token"});
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_FALSE(app_state().client());
  EXPECT_FALSE(testing::off_main([&] {
                 return app.keyring().read(kItem.first, kItem.second);
               })->has_value());
  EXPECT_TRUE(std::filesystem::exists(data() / "state.json"));
  EXPECT_TRUE(logged(
      "INFO kelo_desktop_lib: Updated retired hosted connection; sign in at the current Kelo "
      "address."));
}

// A full disk (here /dev/full in the way of the temporary file) is logged; Kelo starts, and
// leaves no empty file behind. (The tray's icon file is the platform's: tray_icon_test.)
TEST_F(SetupTest, AFullDiskDoesNotStopTheStart) {
  store_session({"https://api.voruvudezivev.com", "old-token"});
  std::filesystem::create_symlink("/dev/full", data() / "state.json.tmp");
  ASSERT_TRUE(setup_app(*shell));
  EXPECT_EQ(app_state().prefs().last_server, std::string(api::kHostedServer));
  EXPECT_FALSE(std::filesystem::exists(data() / "state.json"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data() / "state.json.tmp")));
  auto lines = sink->all();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("WARN kelo_desktop_lib: couldn't save the updated connection:", 0) == 0;
  }));
}

TEST(SetupFailures, StopTheStart) {
  struct Case {
    const char* name;
    std::function<void(testing::FakePlatform&)> arrange;
    const char* sentence;
  };
  const Case cases[] = {
      {"no icon", [](testing::FakePlatform& a) { a.icon.reset(); }, "app icon"},
      {"tray", [](testing::FakePlatform& a) { a.tray_failure = "no tray"; }, "no tray"},
      {"window", [](testing::FakePlatform& a) { a.window_failure = "overlay"; },
       "no window for you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ShellFixture f;
    std::filesystem::create_directories(f.dir / "data");
    c.arrange(f.app);
    auto result = setup_app(*f.shell);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().sentence, c.sentence);
  }
}

TEST(SetupFailures, AnUnknownDataFolderStopsTheStart) {
  testing::FakePlatform no_folders;
  Shell shell(no_folders, testing::FakeSubsystems{}.record(), no_folders.clock().now());
  auto result = setup_app(shell);
  ASSERT_FALSE(result);
  EXPECT_FALSE(shell.state);
  EXPECT_TRUE(no_folders.created.empty());
}

}  // namespace
}  // namespace kelo
