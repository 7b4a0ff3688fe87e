#include "state/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "state/subsystems.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace kelo {
namespace {

using testing::FakePlatform;
using testing::TempDir;
using testing::write_file;

const std::pair<std::string, std::string> kItem{"com.voruvudezivev.kelo", "session"};
const auth::Session kSession{"https://kelo.example.test", "tok"};

class RecordingSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(target) + ": " + std::string(message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A running application: AppState, and subsystems that count what would reach other subsystems.
class AppStateTest : public ::testing::Test {
 protected:
  void start(std::optional<auth::Session> session = kSession, prefs::Prefs prefs = {}) {
    testing::FakeSubsystems f;
    f.computer->on_kick = [this](platform::App&) { ++kicks_; };
    f.voice->on_start_listening = [this](platform::App&) {
      ++listens_;
      return ok_status();
    };
    f.voice->on_stop_speaking = [this](platform::App&) { ++stop_commands_; };
    f.voice->on_stop_playback = [this](platform::App&) { ++player_stops_; };
    f.voice->on_pause_playback = [this](platform::App&) { return std::exchange(playing_, false); };
    f.voice->on_resume_playback = [this](platform::App&) { return !std::exchange(playing_, true); };
    parts_ = f.record();
    if (session)
      (void)testing::off_main([&] {
        return app_.keyring().write(kItem.first, kItem.second, json::write_text(*session));
      });
    state_ = std::make_shared<AppState>(app_, dir_ / "state.json", std::move(prefs),
                                        std::move(session), parts_);
  }

  TempDir dir_;
  std::shared_ptr<Subsystems> parts_;
  std::shared_ptr<AppState> state_;  // outlives the platform's runtime
  FakePlatform app_{dir_.path()};
  std::atomic<int> kicks_{0};
  int listens_ = 0;
  int stop_commands_ = 0;
  int player_stops_ = 0;
  bool playing_ = true;
};

TEST_F(AppStateTest, ClientNeedsASession) {
  start(std::nullopt);
  auto none = state_->client();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().sentence, "Sign in to Kelo first.");

  state_->session.set(kSession);
  auto client = state_->client();
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->base(), kSession.server_url);
}

TEST_F(AppStateTest, AgentNameDefaultsWhenBlank) {
  start();
  struct Case {
    std::optional<std::string> stored;
    const char* expected;
  };
  for (const Case& c :
       {Case{std::nullopt, "Kelo"}, Case{"", "Kelo"}, Case{" \t\n", "Kelo"},
        Case{"\u00a0\u2003", "Kelo"}, Case{" Ada ", " Ada "}, Case{"Zoë\u00a0", "Zoë\u00a0"}}) {
    state_->update_prefs([&](prefs::Prefs& p) { p.agent_name = c.stored; });
    EXPECT_EQ(state_->agent_name(), c.expected);
  }
}

TEST_F(AppStateTest, UpdatePrefsSavesOffTheCallersThreadAndKeepsTheChangeWhenSavingFails) {
  start();
  // On the main thread (the fake platform's): a save there would stop the test.
  auto changed = state_->update_prefs([](prefs::Prefs& p) { p.conversation_id = "c1"; });
  EXPECT_EQ(changed.conversation_id, "c1");
  for (int i = 0; i < 50; ++i)
    state_->update_prefs([i](prefs::Prefs& p) { p.device_key = std::to_string(i); });
  state_->flush_prefs();
  EXPECT_EQ(prefs::load(dir_ / "state.json").conversation_id, "c1");
  EXPECT_EQ(prefs::load(dir_ / "state.json").device_key, "49") << "the latest change wins";

  // A state whose file cannot be written: the change stays in memory and is logged.
  auto sink = std::make_shared<RecordingSink>();
  log::set_sink_for_testing(sink);
  write_file(dir_ / "blocked", "x");
  AppState blocked(app_, dir_ / "blocked" / "state.json", prefs::Prefs{}, std::nullopt,
                   testing::FakeSubsystems{}.record());
  auto kept = blocked.update_prefs([](prefs::Prefs& p) { p.speak_replies = false; });
  blocked.flush_prefs();
  log::set_sink_for_testing(nullptr);
  EXPECT_FALSE(kept.speak_replies);
  EXPECT_FALSE(blocked.prefs().speak_replies);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], "kelo_desktop_lib: couldn't save prefs: Not a directory");

  // The next save that works writes everything.
  std::filesystem::remove(dir_ / "blocked");
  blocked.update_prefs([](prefs::Prefs& p) { p.autostart = false; });
  blocked.flush_prefs();
  auto saved = prefs::load(dir_ / "blocked" / "state.json");
  EXPECT_FALSE(saved.speak_replies);
  EXPECT_FALSE(saved.autostart);
}

TEST_F(AppStateTest, FailSignsOutOnlyForAnEndedSession) {
  start(kSession);
  state_->update_prefs([](prefs::Prefs& p) { p.conversation_id = "c1"; });

  for (const api::ApiError& other : {api::ApiError{api::ApiError::Server{"Busy.", 503}},
                                     api::ApiError{api::ApiError::Unreachable{"refused"}}}) {
    EXPECT_EQ(fail(*state_, other), other.message());
  }
  EXPECT_TRUE(state_->session.get().has_value());
  EXPECT_EQ(state_->prefs().conversation_id, "c1");
  EXPECT_TRUE(app_.emitted().empty());
  EXPECT_EQ(kicks_, 0);

  // Server failures are met by tasks, off the main thread.
  EXPECT_EQ(testing::off_main(
                [&] { return fail(*state_, api::ApiError{api::ApiError::SessionEnded{}}); }),
            "Your Kelo session has ended. Please sign in again.");
  state_->flush_prefs();
  EXPECT_FALSE(state_->session.get().has_value());
  EXPECT_EQ(state_->prefs().conversation_id, std::nullopt);
  EXPECT_EQ(prefs::load(dir_ / "state.json").conversation_id, std::nullopt);
  EXPECT_FALSE(testing::off_main([&] {
                 return app_.keyring().read(kItem.first, kItem.second);
               })->has_value());
  auto expired = app_.emitted("session-expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(expired[0].payload.is_null());
  EXPECT_EQ(app_.emitted().size(), 1u);
  EXPECT_EQ(kicks_, 1);
}

TEST_F(AppStateTest, SignOutCompletesWithoutAKeychain) {
  start(kSession);
  static_cast<testing::FakeKeyring&>(app_.keyring()).failure = "no secret service";
  // A task on the runtime, as the command table runs it.
  auto done = testing::off_main([&] { return cmd::sign_out(*state_); });
  EXPECT_FALSE(state_->session.get().has_value());
  EXPECT_EQ(app_.emitted("session-expired").size(), 1u);
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(state_->client().error().sentence, "Sign in to Kelo first.");
  // A token the keychain could not remove is not passed over in silence: the page that asked
  // is told, as a notification may be seen by nobody.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().sentence,
            "Couldn't clear your sign-in from the keychain: no secret service. You're signed out "
            "now, but Kelo may sign you in again when it next starts.");
}

TEST_F(AppStateTest, ShowMain) {
  start();
  show_main(app_);  // before the windows exist: nothing
  EXPECT_TRUE(app_.calls().empty());

  app_.add_window("main", {.visible = false, .focused = false, .minimized = true});
  show_main(app_);
  auto main = app_.windows.at("main");
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);
  EXPECT_FALSE(main.minimized);
}

TEST_F(AppStateTest, MeetingTray) {
  start();
  set_meeting_tray(*state_, true);  // the menu item is not registered yet: only the tooltip
  EXPECT_EQ(app_.tray_tooltip, "Kelo (taking notes)");
  EXPECT_TRUE(app_.tray_texts.empty());

  state_->tray_meeting.set("meeting");
  set_meeting_tray(*state_, true);
  EXPECT_EQ(app_.tray_texts["meeting"], "Stop meeting notes");
  set_meeting_tray(*state_, false);
  EXPECT_EQ(app_.tray_texts["meeting"], "Take meeting notes");
  EXPECT_EQ(app_.tray_tooltip, "Kelo");

  app_.tray = false;
  app_.clear_records();
  set_meeting_tray(*state_, true);  // no tray icon: the tooltip is not touched
  for (const auto& call : app_.calls())
    EXPECT_EQ(call.rfind("set_tray_tooltip", 0), std::string::npos);
}

TEST_F(AppStateTest, VoiceRootAndReadingAloud) {
  start();
  EXPECT_EQ(voice_root(app_), dir_.path() / "vosk");
  FakePlatform nowhere;
  EXPECT_EQ(voice_root(nowhere), std::nullopt);

  EXPECT_FALSE(is_reading_aloud(*state_));
  state_->read_aloud.set(7);
  EXPECT_TRUE(is_reading_aloud(*state_));
}

TEST_F(AppStateTest, QuickCommands) {
  start(std::nullopt);
  auto listening = cmd::start_listening(*state_);
  ASSERT_FALSE(listening.ok());
  EXPECT_EQ(listening.error().sentence, "Sign in to Kelo first.");
  EXPECT_EQ(listens_, 0);
  state_->session.set(kSession);
  EXPECT_TRUE(cmd::start_listening(*state_).ok());
  EXPECT_EQ(listens_, 1);

  state_->briefs.set({Json{{"id", "b1"}}});
  EXPECT_EQ(cmd::latest_briefs(*state_), (std::vector<Json>{Json{{"id", "b1"}}}));
  state_->update_prefs([](prefs::Prefs& p) { p.hotkey = "Alt+K"; });
  EXPECT_EQ(cmd::get_prefs(*state_).hotkey, "Alt+K");

  auto status = cmd::voice_status(*state_);
  EXPECT_EQ(status, state_->voice_status.get());
  EXPECT_EQ(status.agent_name, "Kelo");
  EXPECT_EQ(app_.emitted("voice-status").size(), 1u);
}

TEST_F(AppStateTest, SpeakingCommandsTellTheReadAloudOnlyWhatChanged) {
  start();
  cmd::stop_speaking(*state_);  // nothing read aloud
  EXPECT_EQ(player_stops_, 1);
  EXPECT_EQ(stop_commands_, 1);
  EXPECT_TRUE(app_.emitted("read-aloud").empty());

  state_->read_aloud.set(3);
  cmd::resume_speaking(*state_);  // nothing paused
  cmd::pause_speaking(*state_);
  cmd::pause_speaking(*state_);
  cmd::resume_speaking(*state_);
  cmd::stop_speaking(*state_);
  std::vector<std::string> states;
  for (const auto& e : app_.emitted("read-aloud")) states.push_back(e.payload["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"paused", "playing", "stopped"}));
}

TEST_F(AppStateTest, RepliesAppliedUnderTheRequestLockDoNotDeadlock) {
  start();
  auto run = std::async(std::launch::async, [this] {
    std::atomic<bool> stop{false};
    // A voice worker applies replies under the request lock...
    std::thread worker([&] {
      for (int i = 0; i < 100; ++i) {
        std::string id = "r" + std::to_string(i);
        state_->requests.begin(id);
        state_->requests.if_current(id, [&] {
          state_->update_prefs([&](prefs::Prefs& p) { p.conversation_id = id; });
          (void)app_.emit("voice-result", Json{{"request_id", id}});
        });
        state_->requests.clear(id);
      }
      stop = true;
    });
    // ...while commands, the voice thread and the loader touch every other lock.
    std::thread others([&] {
      while (!stop) {
        (void)state_->requests.cancel();
        publish_voice_status(*state_);
        note_voice_reason(*state_, std::nullopt);
        note_agent_name(*state_, "Ada");
        note_agent_name(*state_, "Kelo");
        state_->update_prefs([](prefs::Prefs& p) { p.last_seen = "x"; });
        (void)state_->agent_name();
      }
    });
    worker.join();
    others.join();
  });
  if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the locks of AppState deadlocked";
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  app_.runtime().drain();
}

}  // namespace
}  // namespace kelo
