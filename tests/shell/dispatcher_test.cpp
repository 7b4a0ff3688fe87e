#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <set>
#include <span>
#include <thread>

#include "fixture.h"
#include "shell/commands.h"
#include "shell/native_presence.h"
#include "state/logfile.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using commands::Reply;

// What one invocation answered, and on which thread: the bridge's end of the page's promise.
class Answered final : public platform::Responder::Channel {
 public:
  void resolve(const Json& value) override { done(commands::Answer(value)); }
  void resolve_bytes(std::span<const std::uint8_t> bytes) override {
    done(commands::Answer(commands::Bytes{{bytes.begin(), bytes.end()}}));
  }
  void reject(std::string_view text) override { done(fail(std::string(text))); }
  bool answered() const override { return answered_; }

  std::promise<Reply> reply;
  std::thread::id thread;

 private:
  void done(Reply r) {
    if (answered_.exchange(true)) return;
    thread = std::this_thread::get_id();
    reply.set_value(std::move(r));
  }
  std::atomic<bool> answered_{false};
};

class DispatcherTest : public ::testing::Test, public testing::ShellFixture {
 protected:
  // Dispatches and waits for the one answer; nullopt when the dispatcher refused the name.
  std::optional<Reply> call(std::string command, Json args = Json::object(),
                            std::string window = "main", std::thread::id* answered_on = nullptr) {
    auto answered = std::make_shared<Answered>();
    auto future = answered->reply.get_future();
    platform::Invocation inv{std::move(command), std::move(args), std::move(window),
                             platform::Responder(answered)};
    if (!dispatch_command(*shell, std::move(inv))) return std::nullopt;
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    Reply r = future.get();
    if (answered_on != nullptr) *answered_on = answered->thread;
    return r;
  }
  Json value(const std::optional<Reply>& reply) {
    if (!reply || !reply->ok()) {
      ADD_FAILURE() << (reply ? reply->error().sentence : "refused");
      return Json("(no answer)");
    }
    return std::get<Json>(reply->value());
  }
};

const std::vector<std::string_view> kQuick = {
    "session",           "default_server",      "new_conversation",  "greeting_ready",
    "finish_greeting",   "set_native_presence", "stop_meeting",      "meeting_state",
    "computer_activity", "computer_pending",    "approve_task",      "deny_task",
    "get_prefs",         "set_prefs",           "start_listening",   "cancel_listening",
    "stop_speaking",     "pause_speaking",      "resume_speaking",   "open_signup",
    "open_url",          "voice_status",        "choose_voice_mode", "mic_test",
    "latest_briefs"};
const std::vector<std::string_view> kSlow = {"sign_out",
                                             "audio_devices",
                                             "reset_computer",
                                             "sign_in",
                                             "chat",
                                             "interrupt_chat",
                                             "stop_run",
                                             "conversations",
                                             "select_conversation",
                                             "confirm",
                                             "decline",
                                             "regenerate_reply",
                                             "user_info",
                                             "get_languages",
                                             "set_languages",
                                             "news_later",
                                             "speak_text",
                                             "voice_options",
                                             "save_voice",
                                             "preview_voice",
                                             "prepare_voice",
                                             "start_meeting",
                                             "appearance_icon",
                                             "appearance_file",
                                             "appearance",
                                             "install_update",
                                             "check_update"};

TEST(CommandTable, HoldsEveryCommandOnceWithItsThread) {
  std::set<std::string_view> quick, slow;
  for (const auto& c : commands::table()) {
    auto& into = c.runs == commands::Runs::Main ? quick : slow;
    EXPECT_TRUE(into.insert(c.name).second) << "twice: " << c.name;
    EXPECT_EQ(commands::find(c.name), &c);
  }
  EXPECT_EQ(quick, std::set<std::string_view>(kQuick.begin(), kQuick.end()));
  EXPECT_EQ(slow, std::set<std::string_view>(kSlow.begin(), kSlow.end()));
  EXPECT_EQ(commands::table().size(), 52u);
}

TEST_F(DispatcherTest, RefusesNamesOutsideTheTable) {
  for (std::string name : {"Session", "SESSION", "session ", "", "plugin:event|listen", "nope"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name).has_value());
  }
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
}

TEST_F(DispatcherTest, QuickCommandsAnswerOnTheCallingThreadSlowOnesOnTheRuntime) {
  std::thread::id on;
  auto quick = call("default_server", Json::object(), "main", &on);
  ASSERT_TRUE(quick);
  EXPECT_EQ(on, std::this_thread::get_id());

  auto slow = call("appearance", Json::object(), "main", &on);
  ASSERT_TRUE(slow);
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, DecodesArgumentsBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    const char* args;
    const char* rejection;  // nullptr: the arguments are accepted
  };
  const Case cases[] = {
      {"voice_options", "{}",
       "invalid args `pageToken` for command `voice_options`: command voice_options missing "
       "required key pageToken"},
      {"voice_options", R"({"pageToken":""})", nullptr},
      {"mic_test", R"({"on":"true"})",
       "invalid args `on` for command `mic_test`: expected true or false, got string"},
      {"mic_test", R"({"on":null})",
       "invalid args `on` for command `mic_test`: expected true or false, got null"},
      {"set_native_presence", R"({"state":"Idle","reducedMotion":true})",
       "invalid args `state` for command `set_native_presence`: unknown value \"Idle\""},
      {"set_native_presence", R"({"state":"dancing","reducedMotion":true})",
       "invalid args `state` for command `set_native_presence`: unknown value \"dancing\""},
      // The first parameter that fails is the one named.
      {"set_native_presence", R"({"reducedMotion":1})",
       "invalid args `state` for command `set_native_presence`: command set_native_presence "
       "missing required key state"},
      {"chat", R"({"message":"hi"})", nullptr},
      {"chat", R"({"message":"hi","attachments":null,"links":null,"requestId":null})", nullptr},
      {"chat", R"({"message":"hi","links":"https://x"})",
       "invalid args `links` for command `chat`: expected a list, got string"},
      {"chat", R"({"attachments":[]})",
       "invalid args `message` for command `chat`: command chat missing required key message"},
      {"save_voice", R"({"choices":null})", nullptr},
      {"save_voice", "{}",
       "invalid args `choices` for command `save_voice`: command save_voice missing required key "
       "choices"},
      // Extra keys are ignored; a key given twice is not.
      {"approve_task", R"({"id":"t-1","extra":[1,2]})", nullptr},
      {"approve_task", R"({"id":"t-1","id":"t-2"})",
       "invalid args `id` for command `approve_task`: \"id\" given twice"},
      // Arguments that are not an object at all read as no keys.
      {"deny_task", "null",
       "invalid args `id` for command `deny_task`: command deny_task missing required key id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto args = json::parse(c.args);
    ASSERT_TRUE(args);
    auto reply = call(c.command, *args);
    ASSERT_TRUE(reply);
    if (c.rejection != nullptr) {
      ASSERT_FALSE(reply->ok());
      EXPECT_EQ(reply->error().sentence, c.rejection);
    } else if (!reply->ok()) {
      // Accepted: the body ran (and, with nothing set up here, may decline on its own terms).
      EXPECT_EQ(reply->error().sentence.rfind("invalid args", 0), std::string::npos)
          << reply->error().sentence;
    }
  }
}

// The page shows the sentence; kelo.log keeps what caused it (here the refused connection), so a
// person's report can be traced. The token never reaches either.
TEST_F(DispatcherTest, AFailedCommandLeavesItsCauseInTheLog) {
  auto log_file = std::make_shared<logfile::FileLog>(log::Level::Warn, dir / "kelo.log");
  log::set_sink_for_testing(log_file);
  // Nothing listens on port 1 of this machine.
  with_state(auth::Session{"http://127.0.0.1:1", "secret-token-1"});
  auto reply = call("chat", Json{{"message", "hi"}});
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->ok());
  const std::string sentence = reply->error().sentence;
  log::set_sink_for_testing(nullptr);

  const std::string log = testing::read_file(dir / "kelo.log");
  const std::string head = "WARN  kelo_desktop_lib: chat: " + sentence + " (";
  const auto at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  const auto end = log.find(")\n", at);
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_GT(end, at + head.size()) << "the detail is empty: " << log;
  EXPECT_EQ(log.find("secret-token-1"), std::string::npos) << log;
  EXPECT_EQ(sentence.find("secret-token-1"), std::string::npos);
}

TEST_F(DispatcherTest, DefaultServerIsTheHostedAddressWithoutATrailingSlash) {
  auto reply = call("default_server");
  ASSERT_TRUE(reply && reply->ok());
  const Json& value = std::get<Json>(reply->value());
  ASSERT_TRUE(value.is_string());
  std::string address = value.get<std::string>();
  EXPECT_EQ(address.rfind("https://", 0), 0u);
  EXPECT_NE(address.back(), '/');
}

TEST_F(DispatcherTest, NativePresenceIsTakenFromTheMainWindowOnly) {
  FakeClock clock;
  app.use_clock(clock);
  const auto start = clock.now();
  shell = std::make_unique<Shell>(app, parts, start);  // what run() keeps, on the fake clock
  clock.advance(1s);

  const Json listening = {{"state", "listening"}, {"reducedMotion", false}};
  for (std::string window : {"overlay", "splash"}) {
    auto reply = call("set_native_presence", listening, window);
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ(std::get<Json>(reply->value()), Json(nullptr));
  }
  auto& presence = shell->presence;
  EXPECT_EQ(presence.get().state, native_presence::CharacterState::Idle);
  EXPECT_EQ(presence.get().since, start);

  ASSERT_TRUE(call("set_native_presence", listening, "main")->ok());
  EXPECT_EQ(presence.get().state, native_presence::CharacterState::Listening);
  EXPECT_FALSE(presence.get().reduced_motion);
  EXPECT_EQ(presence.get().since, start + 1s);
}

TEST_F(DispatcherTest, SessionAnswersTheAddressButNeverTheToken) {
  EXPECT_EQ(call("session")->error().sentence, "Kelo is still starting. Try again in a moment.");
  auto& state = with_state();
  EXPECT_EQ(value(call("session")), Json(nullptr));
  state.session.set(testing::kSession);
  EXPECT_EQ(json::dump(value(call("session"))), R"({"server_url":"https://kelo.example.test"})");
}

TEST_F(DispatcherTest, NewConversationClearsTheStoredOneEvenWhenSignedOut) {
  prefs::Prefs p;
  p.conversation_id = "c-1";
  auto& state = with_state(std::nullopt, p);
  EXPECT_EQ(value(call("new_conversation")), Json(nullptr));
  EXPECT_FALSE(state.prefs().conversation_id);
  state.flush_prefs();
  EXPECT_TRUE(std::filesystem::exists(state.prefs_path));
  EXPECT_FALSE(prefs::load(state.prefs_path).conversation_id) << "saved";
}

TEST_F(DispatcherTest, VoiceCommandsReachTheVoiceThread) {
  auto& state = with_state();
  EXPECT_EQ(value(call("choose_voice_mode", {{"mode", "handsfree"}})), Json(nullptr));
  EXPECT_EQ(state.prefs().voice_mode, modes::VoiceMode::Handsfree);
  EXPECT_EQ(call("choose_voice_mode", {{"mode", "Wake"}})->error().sentence,
            "invalid args `mode` for command `choose_voice_mode`: unknown value \"Wake\"");
  EXPECT_EQ(state.prefs().voice_mode, modes::VoiceMode::Handsfree);

  EXPECT_EQ(value(call("mic_test", {{"on", true}})), Json(nullptr));
  EXPECT_EQ(value(call("cancel_listening")), Json(nullptr));
  EXPECT_EQ(counters->mic_tests, std::vector<bool>{true});
  EXPECT_EQ(counters->cancels, 1);

  EXPECT_EQ(call("start_listening")->error().sentence, "Sign in to Kelo first.");
  EXPECT_EQ(counters->listens, 0);
  state.session.set(testing::kSession);
  EXPECT_EQ(value(call("start_listening")), Json(nullptr));
  EXPECT_EQ(counters->listens, 1);

  Json status = value(call("voice_status"));
  EXPECT_EQ(status["mode"], "handsfree");
  EXPECT_EQ(status.size(), 9u);
}

TEST_F(DispatcherTest, AudioDevicesListsBothDirectionsEvenWithoutASoundServer) {
  Json devices = value(call("audio_devices"));
  ASSERT_TRUE(devices.is_object());
  EXPECT_TRUE(devices["inputs"].is_array());
  EXPECT_TRUE(devices["outputs"].is_array());
}

TEST_F(DispatcherTest, PrefsAreReadHereAndTheirUpdateIsDecodedStrictly) {
  with_state();
  Json prefs = value(call("get_prefs"));
  ASSERT_EQ(prefs.size(), 14u);
  EXPECT_EQ(prefs.begin().key(), "last_seen");
  EXPECT_EQ(prefs["hotkey"], "CommandOrControl+Shift+Space");

  EXPECT_EQ(call("set_prefs", {{"update", {{"speak_replies", "no"}}}})->error().sentence,
            "invalid args `update` for command `set_prefs`: \"speak_replies\": expected true or "
            "false, got string");
  EXPECT_EQ(value(call("set_prefs", {{"update", {{"speak_replies", false}}}}))["speak_replies"],
            false);
}

}  // namespace
}  // namespace kelo
