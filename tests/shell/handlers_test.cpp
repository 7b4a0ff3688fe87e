#include "shell/handlers.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "shell/settings.h"
#include "shell/setup.h"
#include "shell/shortcut.h"

namespace kelo {
namespace {

using testing::kSession;

// Whether the handler kept the window from closing.
bool closing(Shell& shell, std::string label,
             platform::WindowEventKind kind = platform::WindowEventKind::CloseRequested) {
  platform::WindowEvent event{std::move(label), kind};
  on_window_event(shell, event);
  return event.close_prevented;
}

class HandlersTest : public ::testing::Test, public testing::ShellFixture {
 protected:
  HandlersTest() {
    app.add_window("main");
    app.add_window("overlay");
  }
  void sign_in() { app_state().session.set(kSession); }
  void drain() { app.runtime().drain(); }
};

TEST_F(HandlersTest, ClosingMainOnlyHidesItClosingSplashEndsTheGreeting) {
  with_state();
  app.add_window("splash");
  ASSERT_TRUE(app.show_window("main"));

  EXPECT_FALSE(closing(*shell, "main", platform::WindowEventKind::Destroyed));
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(closing(*shell, "main"));
  EXPECT_FALSE(visible("main"));
  EXPECT_TRUE(app.has_window("main"));

  greeting::start(app, shell->greeting);
  EXPECT_TRUE(closing(*shell, "splash"));
  EXPECT_FALSE(app.has_window("splash"));
  EXPECT_TRUE(visible("main"));

  EXPECT_FALSE(closing(*shell, "overlay"));
}

TEST_F(HandlersTest, ShortcutsActOnPressOnlyAndOnlyForASignedInUser) {
  with_state();
  for (auto shortcut : {shortcut::kDefaultTalk, shortcut::kMeeting})
    on_shortcut(*shell, shortcut, KeyState::Pressed);
  drain();
  EXPECT_EQ(counters->listens, 0);
  EXPECT_EQ(counters->toggles, 0);
  EXPECT_FALSE(visible("main"));

  sign_in();
  on_shortcut(*shell, shortcut::kDefaultTalk, KeyState::Pressed);
  on_shortcut(*shell, shortcut::kDefaultTalk, KeyState::Released);
  EXPECT_EQ(counters->listens, 1);

  on_shortcut(*shell, "CmdOrCtrl+Shift+m", KeyState::Pressed);
  on_shortcut(*shell, shortcut::kMeeting, KeyState::Released);
  drain();
  EXPECT_EQ(counters->toggles, 1);
  EXPECT_EQ(counters->listens, 1);
}

TEST_F(HandlersTest, RegisteredShortcutsReachTheHandler) {
  with_state(kSession);
  ASSERT_TRUE(register_hotkey(*shell, "Ctrl+Alt+K"));
  EXPECT_TRUE(app.is_shortcut_registered("Ctrl+Alt+K"));
  EXPECT_TRUE(app.is_shortcut_registered(shortcut::kMeeting));
  app.shortcuts.at("Ctrl+Alt+K")();
  app.shortcuts.at(std::string(shortcut::kMeeting))();
  drain();
  EXPECT_EQ(counters->listens, 1);
  EXPECT_EQ(counters->toggles, 1);

  // The meeting shortcut as the user's own: registered once, and it only toggles meetings.
  ASSERT_TRUE(register_hotkey(*shell, shortcut::kMeeting));
  EXPECT_FALSE(app.is_shortcut_registered("Ctrl+Alt+K"));
  EXPECT_EQ(app.shortcuts.size(), 1u);
  app.shortcuts.at(std::string(shortcut::kMeeting))();
  drain();
  EXPECT_EQ(counters->toggles, 2);
  EXPECT_EQ(counters->listens, 1);
}

TEST_F(HandlersTest, RegisterHotkeyFailures) {
  with_state();
  auto invalid = register_hotkey(*shell, "Ctrl+Spcae");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().sentence, "That shortcut isn't valid: unknown key `Spcae`");
  EXPECT_TRUE(app.shortcuts.empty());

  app.refused_shortcuts.insert("Ctrl+K");
  auto taken = register_hotkey(*shell, "Ctrl+K");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().sentence,
            "Couldn't use that shortcut (another app may own it): couldn't register Ctrl+K");
  EXPECT_TRUE(app.shortcuts.empty()) << "the meeting shortcut is not registered either";
}

TEST_F(HandlersTest, TrayEntriesThatNeedASessionShowTheMainWindowInstead) {
  struct Case {
    const char* id;
    bool signed_in;
    int listens, toggles;
    bool main_shown;
  };
  const Case cases[] = {
      {"open", false, 0, 0, true},   {"open", true, 0, 0, true},     {"listen", false, 0, 0, true},
      {"listen", true, 1, 0, false}, {"meeting", false, 0, 0, true}, {"meeting", true, 0, 1, false},
      {"Open", true, 0, 0, false},   {"", true, 0, 0, false},
  };
  with_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.id << (c.signed_in ? " signed in" : " signed out"));
    app_state().session.set(c.signed_in ? std::optional(kSession) : std::nullopt);
    (void)app.hide_window("main");
    counters->listens = 0;
    counters->toggles = 0;
    on_tray_menu(*shell, c.id);
    drain();
    EXPECT_EQ(counters->listens, c.listens);
    EXPECT_EQ(counters->toggles, c.toggles);
    EXPECT_EQ(visible("main"), c.main_shown);
  }
}

TEST_F(HandlersTest, TrayModesStoreTheModeAndMoveTheCheckMark) {
  auto& state = with_state();
  state.tray_modes.set(TrayModes{});  // set-up made the tray
  for (auto [id, mode] : {std::pair{"mode_handsfree", modes::VoiceMode::Handsfree},
                          std::pair{"mode_push", modes::VoiceMode::Push}}) {
    SCOPED_TRACE(id);
    on_tray_menu(*shell, id);
    EXPECT_EQ(state.prefs().voice_mode, mode);
    EXPECT_EQ(app.tray_checks["mode_push"], mode == modes::VoiceMode::Push);
    EXPECT_EQ(app.tray_checks["mode_wake"], false);
    EXPECT_EQ(app.tray_checks["mode_handsfree"], mode == modes::VoiceMode::Handsfree);
    EXPECT_EQ(state.voice_status.get().mode, mode);
  }
  EXPECT_EQ(counters->modes_sent,
            (std::vector{modes::VoiceMode::Handsfree, modes::VoiceMode::Push}));
  EXPECT_EQ(counters->wake_loads, 2);
  EXPECT_FALSE(visible("main"));
  state.flush_prefs();
  auto saved = prefs::load(state.prefs_path);
  EXPECT_EQ(saved.voice_mode, modes::VoiceMode::Push);
}

TEST_F(HandlersTest, WakeModeWithoutVoiceFilesOpensTheSettings) {
  auto& state = with_state();
  state.tray_modes.set(TrayModes{});  // set-up made the tray
  on_tray_menu(*shell, "mode_wake");
  EXPECT_EQ(state.prefs().voice_mode, modes::VoiceMode::Wake);
  EXPECT_TRUE(app.tray_checks["mode_wake"]);
  EXPECT_TRUE(visible("main"));
  ASSERT_EQ(app.emitted("open-settings").size(), 1u);
  EXPECT_EQ(app.emitted("open-settings")[0].payload, Json(nullptr));
  EXPECT_EQ(app.emitted("open-settings")[0].window, "");

  (void)app.hide_window("main");
  app.clear_records();
  counters->assets_ready = true;
  on_tray_menu(*shell, "mode_wake");
  EXPECT_FALSE(visible("main"));
  EXPECT_TRUE(app.emitted("open-settings").empty());
}

TEST_F(HandlersTest, QuitWaitsForAMeetingToBeSaved) {
  with_state();
  counters->meeting_busy = true;
  on_tray_menu(*shell, "quit");
  drain();
  EXPECT_FALSE(app.exit_code.has_value());
  EXPECT_TRUE(visible("main"));
  EXPECT_EQ(count(fmt::format("notify Kelo {}", kQuitDuringMeeting)), 1);
  EXPECT_EQ(count(fmt::format("ask Kelo {}", kQuitDuringMeeting)), 0);

  // Without a notification service the person is asked in a dialog instead.
  app.notify_failure = "No notification service is running.";
  on_tray_menu(*shell, "quit");
  drain();
  EXPECT_FALSE(app.exit_code.has_value());
  EXPECT_EQ(count(fmt::format("ask Kelo {}", kQuitDuringMeeting)), 1);
  app.notify_failure.reset();

  counters->meeting_busy = false;
  on_tray_menu(*shell, "quit");
  EXPECT_EQ(app.exit_code, 0);
}

// No tray host shows the tray: closing the main window is the only way out, so it quits, and a
// meeting still being saved keeps Kelo open as the tray's Quit does.
TEST_F(HandlersTest, WithoutATrayClosingMainQuitsUnlessAMeetingIsSaved) {
  with_state();
  app.tray = false;
  ASSERT_TRUE(app.show_window("main"));
  counters->meeting_busy = true;
  EXPECT_TRUE(closing(*shell, "main"));
  drain();
  EXPECT_FALSE(app.exit_code.has_value());
  EXPECT_TRUE(visible("main"));
  EXPECT_EQ(count(fmt::format("notify Kelo {}", kQuitDuringMeeting)), 1);

  counters->meeting_busy = false;
  EXPECT_TRUE(closing(*shell, "main"));
  EXPECT_EQ(app.exit_code, 0);
}

TEST_F(HandlersTest, ASecondLaunchShowsTheRunningMainWindow) {
  with_state();
  app.windows["main"].minimized = true;
  on_second_instance(app, {"/usr/bin/kelo", "--hidden"}, "/tmp");
  EXPECT_TRUE(visible("main"));
  EXPECT_FALSE(app.windows["main"].minimized);
  EXPECT_TRUE(app.windows["main"].focused);
}

}  // namespace
}  // namespace kelo
