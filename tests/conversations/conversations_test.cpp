// The chat, conversation, account and brief paths of the running application, against the fake
// assistant server on 127.0.0.1: a real AppState with its preferences file, the real command
// bodies, the real background owner; only the desktop and the voice thread are stand-ins.

#include "conversations/conversations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "conversations/account.h"
#include "conversations/background.h"
#include "conversations/briefs.h"
#include "fake_server.h"
#include "shell/commands.h"
#include "state/app_state.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::FakeServer;
using testing::Reply;
using testing::TempDir;

constexpr const char* kIdA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kIdB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kConversation = "cccccccc-0000-4000-8000-000000000003";

using Text = std::optional<std::string>;
prefs::Prefs stored(Text last_seen, Text conversation_id = {}, Text last_server = {}) {
  prefs::Prefs p;
  p.last_seen = std::move(last_seen);
  p.conversation_id = std::move(conversation_id);
  p.last_server = std::move(last_server);
  return p;
}

class ConversationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.voice->on_stop_playback = [this](platform::App&) { ++playback_stops_; };
    fakes_.voice->on_cancel_listening = [this](platform::App&) { ++listen_cancels_; };
    fakes_.voice->on_idle = [this](platform::App&) { return voice_idle_.load(); };
    fakes_.voice->on_announce = [this](platform::App&, std::string audio) {
      announced_.set_value(audio.size());
    };
    fakes_.computer->on_kick = [this](platform::App&) { ++kicks_; };
    auto parts = fakes_.record();
    background_ = std::make_shared<conversations::Background>(
        conversations::Background::Options{[this] { return started_; }});
    parts->background = background_;
    parts_ = parts;
    app_.use_clock(clock_);
  }

  void TearDown() override {
    background_->shut_down();
    app_.runtime().drain();
  }

  void start(bool signed_in = true, prefs::Prefs prefs = {}) {
    std::optional<auth::Session> session;
    if (signed_in) session = auth::Session{server_.url(), "tok-1"};
    if (session) {
      ASSERT_TRUE(testing::off_main([&] { return auth::save(app_.keyring(), *session); }));
    }
    state_ =
        std::make_shared<AppState>(app_, dir_ / "state.json", std::move(prefs), session, parts_);
    background_->install(app_, *state_);
  }

  commands::Reply call(std::string_view name, const Json& args) {
    const commands::Command* command = commands::find(name);
    EXPECT_NE(command, nullptr) << name;
    // Slow commands run on the runtime, off the main thread that the test thread plays.
    if (command->runs == commands::Runs::Task)
      return testing::off_main([&] {
        return command->body(commands::Call{app_, *parts_, state_.get(), name, "main", args});
      });
    return command->body(commands::Call{app_, *parts_, state_.get(), name, "main", args});
  }
  std::string error_of(const commands::Reply& r) {
    return r ? std::string("(no error)") : r.error().sentence;
  }
  Json value_of(const commands::Reply& r) {
    EXPECT_TRUE(r) << r.error().sentence;
    return r ? std::get<Json>(*r) : Json();
  }

  std::vector<Json> progress_events(std::string_view id) {
    std::vector<Json> out;
    for (auto& e : app_.emitted("chat-progress")) {
      if (e.payload["request_id"] == id) out.push_back(e.payload["event"]);
    }
    return out;
  }

  // A chat reply that never ends by itself: a status event, then comments until the client
  // goes away.
  static Reply endless() {
    Reply r = Reply::events({Json{{"type", "status"}, {"text", "Working"}}});
    r.end = Reply::End::Trickle;
    r.gap = 20ms;
    return r;
  }

  TempDir dir_;
  // What the brief tests' server handler reads and records: it outlives the server's threads.
  std::mutex mutex_;
  Json notices_ = Json::array();
  std::vector<std::string> asked_;
  FakeServer server_;
  FakeClock clock_;
  FakePlatform app_{dir_.path()};
  testing::FakeSubsystems fakes_;
  std::shared_ptr<Subsystems> parts_;
  std::shared_ptr<conversations::Background> background_;
  std::shared_ptr<AppState> state_;
  std::optional<Clock::Instant> started_;
  std::atomic<int> playback_stops_{0}, listen_cancels_{0}, kicks_{0};
  std::atomic<bool> voice_idle_{false};
  std::promise<std::size_t> announced_;
};

// ---- chat -----------------------------------------------------------------------------------

TEST_F(ConversationsTest, ChatStreamsProgressToThePageInOrder) {
  start();
  auto reply = value_of(call("chat", Json{{"message", "hi there"}, {"requestId", kIdA}}));
  EXPECT_EQ(reply["reply"], "You said: hi there");
  EXPECT_FALSE(reply.contains("saved"));

  auto events = progress_events(kIdA);
  ASSERT_EQ(events.size(), 6u);  // conversation, status, a piece of text per word
  EXPECT_EQ(events[0]["type"], "conversation");
  EXPECT_EQ(events[1], (Json{{"type", "status"}, {"text", "Thinking\u2026"}}));
  std::string text;
  for (std::size_t i = 2; i < events.size(); ++i) text += events[i]["delta"].get<std::string>();
  EXPECT_EQ(text, "You said: hi there");
  // The conversation the stream announced, then the reply's, is current; the slot is free.
  EXPECT_EQ(state_->prefs().conversation_id, reply["conversation_id"].get<std::string>());
  EXPECT_EQ(events[0]["conversation_id"], reply["conversation_id"]);
  EXPECT_FALSE(state_->requests.current(kIdA));
  EXPECT_EQ(listen_cancels_, 1);

  // The next turn carries the conversation; a page without an id gets a new one.
  ASSERT_TRUE(call("chat", Json{{"message", "again"}}));
  auto sent = server_.last("/chat/stream")->json();
  EXPECT_EQ(sent["conversation_id"], reply["conversation_id"]);
  EXPECT_EQ(sent["request_id"].get<std::string>().size(), 36u);
  EXPECT_NE(sent["request_id"], kIdA);
}

TEST_F(ConversationsTest, ANewerChatStopsTheFirstAndCancelsItOnTheServer) {
  start();
  server_.queue("POST", "/chat/stream", endless());
  auto first = std::async(std::launch::async, [&] {
    return call("chat", Json{{"message", "long"}, {"requestId", kIdA}});
  });
  ASSERT_TRUE(server_.wait_for("/chat/stream", 1, 10s));
  while (progress_events(kIdA).empty()) std::this_thread::sleep_for(5ms);

  auto second = call("chat", Json{{"message", "short"}, {"requestId", kIdB}});
  EXPECT_EQ(error_of(first.get()), "Reply stopped.");
  EXPECT_EQ(value_of(second)["reply"], "You said: short");
  EXPECT_TRUE(server_.wait_for(std::string("/chat/requests/") + kIdA + "/cancel", 1, 10s));
  EXPECT_TRUE(server_.wait_for_disconnects(1, 10s));  // the first reply's connection closed
  // Nothing of the first reply reaches the page after it was replaced.
  EXPECT_EQ(progress_events(kIdA).size(), 1u);
}

TEST_F(ConversationsTest, ReusedRequestIdIsNotCancelled) {
  start();
  state_->requests.begin(kIdA);
  ASSERT_TRUE(call("chat", Json{{"message", "x"}, {"requestId", kIdA}}));
  app_.runtime().drain();
  EXPECT_TRUE(server_.received(std::string("/chat/requests/") + kIdA + "/cancel").empty());
}

TEST_F(ConversationsTest, InterruptStopsTheReplyAndPlayback) {
  start();
  server_.queue("POST", "/chat/stream", endless());
  auto chat = std::async(std::launch::async, [&] {
    return call("chat", Json{{"message", "long"}, {"requestId", kIdA}});
  });
  while (progress_events(kIdA).empty()) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(value_of(call("interrupt_chat", Json{{"requestId", kIdA}})).is_null());
  EXPECT_EQ(error_of(chat.get()), "Reply stopped.");
  EXPECT_EQ(playback_stops_, 1);
  EXPECT_EQ(server_.received(std::string("/chat/requests/") + kIdA + "/cancel").size(), 1u);

  EXPECT_EQ(error_of(call("interrupt_chat", Json{{"requestId", "not-an-id"}})),
            "Invalid record identifier.");
}

TEST_F(ConversationsTest, ClosingKeloStopsAReplyInFlight) {
  start();
  server_.queue("POST", "/chat/stream", endless());
  auto chat = std::async(std::launch::async, [&] {
    return call("chat", Json{{"message", "long"}, {"requestId", kIdA}});
  });
  while (progress_events(kIdA).empty()) std::this_thread::sleep_for(5ms);
  background_->shut_down();
  EXPECT_EQ(error_of(chat.get()), "Reply stopped.");
}

TEST_F(ConversationsTest, EndedSessionSignsOut) {
  start(true, stored({}, kConversation));
  server_.queue("POST", "/chat/stream", Reply::json(Json{{"detail", "expired"}}, 401));
  EXPECT_EQ(error_of(call("chat", Json{{"message", "x"}, {"requestId", kIdA}})),
            "Your Kelo session has ended. Please sign in again.");
  EXPECT_FALSE(state_->session.get());
  EXPECT_FALSE(state_->prefs().conversation_id);
  EXPECT_EQ(app_.emitted("session-expired").size(), 1u);
  EXPECT_EQ(error_of(call("conversations", Json::object())), "Sign in to Kelo first.");
}

TEST_F(ConversationsTest, StreamErrorsReachThePage) {
  start();
  server_.queue("POST", "/chat/stream",
                Reply::events({Json{{"type", "error"}, {"detail", ""}, {"status", 500}}}));
  EXPECT_EQ(error_of(call("chat", Json{{"message", "x"}})), "The request could not finish.");
  server_.queue("POST", "/chat/stream", Reply::events({Json{{"type", "status"}, {"text", "…"}}}));
  EXPECT_EQ(error_of(call("chat", Json{{"message", "x"}})),
            "Can't reach Kelo. Check your connection and try again.");
  EXPECT_TRUE(state_->session.get());  // neither signs out
}

TEST_F(ConversationsTest, ChecksComeBeforeTheSession) {
  start(false);
  Json six = Json::array();
  for (int i = 0; i < 6; ++i)
    six.push_back(Json{{"name", "a"}, {"mime", "text/plain"}, {"data_b64", ""}});
  EXPECT_EQ(error_of(call("chat", Json{{"message", "x"}, {"attachments", six}})),
            "You can attach up to 5 files to a message.");
  EXPECT_EQ(error_of(call("chat", Json{{"message", "x"}})), "Sign in to Kelo first.");
  EXPECT_EQ(error_of(call("select_conversation", Json{{"conversationId", "c"}})),
            "Invalid record identifier.");
  // interrupt_chat stops playback even signed out.
  EXPECT_EQ(error_of(call("interrupt_chat", Json{{"requestId", kIdA}})), "Sign in to Kelo first.");
  EXPECT_EQ(playback_stops_, 1);
  EXPECT_TRUE(server_.received().empty());
}

TEST_F(ConversationsTest, ConversationsConfirmRegenerateAndDecline) {
  start();
  EXPECT_EQ(error_of(call("regenerate_reply", Json{{"requestId", kIdA}})),
            "Choose a saved conversation first.");

  auto reply = value_of(call("chat", Json{{"message", "please take action"}}));
  const std::string id = reply["conversation_id"];
  EXPECT_EQ(reply["pending_action"]["tool_name"], "send_email");
  auto list = value_of(call("conversations", Json::object()));
  EXPECT_EQ(list["conversations"][0]["id"], id);

  state_->update_prefs([](prefs::Prefs& p) { p.conversation_id.reset(); });
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server_.set("GET", "/api/conversations/" + upper + "/messages",
              Reply::json(Json{{"messages", Json::array()}}));
  EXPECT_TRUE(call("select_conversation", Json{{"conversationId", upper}}));
  EXPECT_EQ(state_->prefs().conversation_id, upper);
  EXPECT_FALSE(call("select_conversation", Json{{"conversationId", upper.substr(1)}}));

  auto confirmed = value_of(call("confirm", Json{{"actionId", "act-1"}, {"requestId", kIdA}}));
  EXPECT_EQ(confirmed["result"], "Done.");
  EXPECT_EQ(server_.last("/confirm")->json(),
            (Json{{"action_id", "act-1"}, {"conversation_id", upper}, {"request_id", kIdA}}));

  auto again = value_of(call("regenerate_reply", Json{{"requestId", kIdB}}));
  EXPECT_EQ(again["conversation_id"], upper);
  EXPECT_EQ(state_->prefs().conversation_id, upper);  // unchanged

  // An action id from the page stays one path segment (the server decodes it back).
  server_.set("POST", "/api/activity/../../confirm/decline", Reply::json(Json{{"ok", true}}));
  EXPECT_TRUE(value_of(call("decline", Json{{"actionId", "../../confirm"}})).is_null());
  EXPECT_EQ(server_.received().back().target, "/api/activity/..%2F..%2Fconfirm/decline");
}

// ---- sign-in and account ----------------------------------------------------------------------

TEST_F(ConversationsTest, SignInStoresTheSessionAndForgetsTheOldAccount) {
  start(false, stored("2026-01-01T00:00:00.000000Z", kConversation));
  state_->briefs.set({Json{{"id", "old"}}});
  auto answer = value_of(call("sign_in", Json{{"serverUrl", server_.url() + "/"},
                                              {"email", " me@example.com\n"},
                                              {"password", " secret "}}));
  EXPECT_EQ(answer, (Json{{"server_url", server_.url()}}));
  EXPECT_EQ(server_.last("/auth/token")->json(),
            (Json{{"email", "me@example.com"}, {"password", " secret "}}));
  EXPECT_FALSE(server_.last("/auth/token")->header("Authorization"));

  auto session = state_->session.get();
  ASSERT_TRUE(session);
  EXPECT_EQ(testing::off_main([&] { return auth::load(app_.keyring()); }), session);
  auto prefs = state_->prefs();
  EXPECT_EQ(prefs.last_server, server_.url());
  EXPECT_FALSE(prefs.conversation_id);
  EXPECT_EQ(app_.emitted("signed-in").size(), 1u);
  EXPECT_EQ(kicks_, 1);
  // The names and one brief pass follow; the old account's briefs and watermark are gone.
  EXPECT_TRUE(server_.wait_for("/notifications", 1, 10s));
  EXPECT_TRUE(server_.wait_for("/desktop/config", 1, 10s));
  app_.runtime().drain();
  EXPECT_TRUE(state_->briefs.get().empty());
  EXPECT_NE(state_->prefs().last_seen, "2026-01-01T00:00:00.000000Z");
}

TEST_F(ConversationsTest, SignOutForgetsTheBriefsAndTheirWatermark) {
  start(true, stored("2026-03-01T11:00:00.000000Z", kConversation));
  state_->briefs.set({Json{{"id", "b1"}}});
  ASSERT_TRUE(call("sign_out", Json::object()));
  EXPECT_TRUE(state_->briefs.get().empty());
  EXPECT_FALSE(state_->prefs().last_seen);
  state_->flush_prefs();
  EXPECT_FALSE(prefs::load(dir_ / "state.json").last_seen);
  EXPECT_TRUE(value_of(call("latest_briefs", Json::object())).empty());
}

TEST_F(ConversationsTest, FailedSignInLeavesEverythingAsItWas) {
  start(true, stored({}, kConversation, "https://before"));
  const auto before = state_->session.get();
  struct Case {
    const char* name;
    Reply reply;
    std::string sentence;
  };
  const Case cases[] = {
      {"wrong password", Reply::json(Json{{"detail", "bad"}}, 401),
       "That email or password is incorrect."},
      {"server error", Reply::json(Json{{"detail", "Down for maintenance"}}, 503),
       "Down for maintenance"},
      {"no token", Reply::json(Json{{"access", "x"}}),
       "Can't reach Kelo. Check your connection and try again."},
      {"not JSON", Reply::text("hello"), "Can't reach Kelo. Check your connection and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.queue("POST", "/auth/token", c.reply);
    EXPECT_EQ(
        error_of(call("sign_in",
                      Json{{"serverUrl", server_.url()}, {"email", "a@b.c"}, {"password", "p"}})),
        c.sentence);
    EXPECT_EQ(state_->session.get(), before);
    EXPECT_EQ(testing::off_main([&] { return auth::load(app_.keyring()); }), before);
    EXPECT_EQ(state_->prefs().conversation_id, kConversation);
    EXPECT_EQ(state_->prefs().last_server, "https://before");
  }
  EXPECT_EQ(
      error_of(call("sign_in",
                    Json{{"serverUrl", "http://example.com"}, {"email", "a"}, {"password", "p"}})),
      "Use an https:// address — plain http would send your password unencrypted.");
  EXPECT_TRUE(app_.emitted("signed-in").empty());
  EXPECT_TRUE(app_.emitted("session-expired").empty());
}

TEST_F(ConversationsTest, NamesAndLanguages) {
  start();
  server_.queue("GET", "/desktop/config", Reply::json(Json{{"agent_name", "  Ada "}}));
  EXPECT_EQ(value_of(call("user_info", Json::object())),
            (Json{{"agent_name", "Ada"}, {"user_name", ""}}));
  EXPECT_EQ(state_->agent_name(), "Ada");

  auto set = value_of(call("set_languages", Json{{"languages", Json::array()}}));
  EXPECT_EQ(server_.last("/desktop/languages")->json(), (Json{{"languages", Json::array()}}));
  EXPECT_EQ(set["languages"], Json::array());
  EXPECT_EQ(value_of(call("get_languages", Json::object()))["max"], 3);

  // A failed refresh is only logged, and never signs out.
  server_.queue("GET", "/desktop/config", Reply::json(Json{{"detail", "gone"}}, 401));
  account::refresh_agent_name(*state_, *background_->names());
  EXPECT_TRUE(state_->session.get());
  EXPECT_EQ(state_->agent_name(), "Ada");
}

TEST_F(ConversationsTest, TheStartUpPassAndTheMainViewShareOneAskForTheNames) {
  start();
  Reply names = Reply::json(Json{{"agent_name", "Ada"}, {"user_name", "Sam"}});
  names.delay = 300ms;
  server_.set("GET", "/desktop/config", names);
  auto asks = [&] { return server_.received("/desktop/config").size(); };
  const Json answer{{"agent_name", "Ada"}, {"user_name", "Sam"}};

  // The view asks while the background's pass waits for its answer, as at every start.
  auto pass = std::async(std::launch::async,
                         [&] { account::refresh_agent_name(*state_, *background_->names()); });
  ASSERT_TRUE(server_.wait_for("/desktop/config", 1, 10s));
  EXPECT_EQ(value_of(call("user_info", Json::object())), answer);
  pass.get();
  EXPECT_EQ(asks(), 1u);
  EXPECT_EQ(state_->agent_name(), "Ada");

  // The pass's answer serves one ask; coming back to Kelo asks the server again.
  EXPECT_EQ(value_of(call("user_info", Json::object())), answer);
  EXPECT_EQ(asks(), 2u);

  // Nor does it serve an ask long after it, or another session's.
  account::refresh_agent_name(*state_, *background_->names());
  clock_.advance(11s);
  EXPECT_EQ(value_of(call("user_info", Json::object())), answer);
  EXPECT_EQ(asks(), 4u);
  account::refresh_agent_name(*state_, *background_->names());
  state_->session.set(auth::Session{server_.url(), "tok-2"});
  EXPECT_EQ(value_of(call("user_info", Json::object())), answer);
  EXPECT_EQ(asks(), 6u);
  EXPECT_EQ(server_.last("/desktop/config")->header("Authorization"), "Bearer tok-2");

  // A failed pass leaves nothing behind for the view.
  account::refresh_agent_name(*state_, *background_->names());
  server_.set("GET", "/desktop/config", Reply::json(Json{{"detail", "busy"}}, 503));
  account::refresh_agent_name(*state_, *background_->names());
  server_.set("GET", "/desktop/config", names);
  const auto before = asks();
  EXPECT_EQ(value_of(call("user_info", Json::object())), answer);
  EXPECT_EQ(asks(), before + 1);
}

// ---- briefs -----------------------------------------------------------------------------------

TEST_F(ConversationsTest, ANoticeTheServerKeepsReturningIsShownOnce) {
  // The fake server compares at nanoseconds, so it returns its welcome notice (nine fractional
  // digits) for every watermark cut to microseconds.
  start(true, stored("2000-01-01T00:00:00.000000Z"));
  for (int pass = 0; pass < 3; ++pass)
    testing::off_main([&] {
      briefs::poll_briefs(*state_);
      return 0;
    });
  EXPECT_EQ(server_.received("/notifications").size(), 3u);
  EXPECT_EQ(app_.emitted("brief").size(), 1u);
  EXPECT_EQ(app_.emitted("brief")[0].payload["title"], "Welcome");
  EXPECT_EQ(state_->briefs.get().size(), 1u);
}

class BriefsTest : public ConversationsTest {
 protected:
  void SetUp() override {
    ConversationsTest::SetUp();
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'772'366'400)));
    // 2026-03-01T12:00:00Z
    server_.set("GET", "/notifications", [this](const testing::Received& r) {
      std::lock_guard lock(mutex_);
      asked_.push_back(r.param("since").value_or(""));
      return Reply::json(notices_);
    });
  }
};

TEST_F(BriefsTest, FirstPassOnlySetsTheWatermark) {
  start();
  notices_.push_back(Json{{"id", "old"},
                          {"kind", "brief"},
                          {"title", "T"},
                          {"text", "x"},
                          {"at", "2026-03-01T11:59:59Z"}});
  testing::off_main([&] {
    briefs::poll_briefs(*state_);
    return 0;
  });
  EXPECT_EQ(state_->prefs().last_seen, "2026-03-01T12:00:00.000000Z");
  EXPECT_EQ(asked_, std::vector<std::string>{"2026-03-01T12:00:00.000000Z"});
  EXPECT_TRUE(app_.emitted("brief").empty());
  EXPECT_TRUE(state_->briefs.get().empty());
}

TEST_F(BriefsTest, ANineDigitBriefIsNotifiedOnce) {
  start(true, stored("2026-03-01T11:00:00.000000Z"));
  notices_.push_back(Json{{"id", "n1"},
                          {"kind", "brief"},
                          {"title", "Rain & <wind>"},
                          {"text", "Take a <b>coat</b> & go"},
                          {"at", "2026-03-01T11:58:00.123456789Z"}});
  for (int pass = 0; pass < 3; ++pass) {
    testing::off_main([&] {
      briefs::poll_briefs(*state_);
      return 0;
    });
    clock_.set_wall(clock_.wall_now() + 300s);
  }
  auto notes = app_.calls();
  std::vector<std::string> shown;
  for (auto& c : notes)
    if (c.rfind("notify", 0) == 0) shown.push_back(c);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("Take a &lt;b&gt;coat&lt;/b&gt; &amp; go"), std::string::npos)
      << shown[0];
  EXPECT_EQ(app_.emitted("brief").size(), 1u);
  EXPECT_EQ(app_.emitted("brief")[0].payload["title"], "Rain & <wind>");
  EXPECT_EQ(state_->briefs.get().size(), 1u);
  EXPECT_EQ(state_->prefs().last_seen, "2026-03-01T11:58:00.123456Z");
  EXPECT_EQ(asked_.back(), "2026-03-01T11:58:00.123456Z");
}

TEST_F(BriefsTest, KeepsEveryNewBriefOfAPassAndAnnouncesWhenIdle) {
  start(true, stored("2026-03-01T10:00:00.000000Z"));
  for (int i = 0; i < 12; ++i)
    notices_.push_back(Json{{"id", fmt::format("n{}", i)},
                            {"kind", i == 3 ? "news_alert" : "brief"},
                            {"title", fmt::format("T{}", i)},
                            {"text", "x"},
                            {"prompt", "p"},
                            {"speak", true},
                            {"impact", 1},
                            {"at", fmt::format("2026-03-01T11:59:{:02}Z", i)}});
  started_ = clock_.now() - 121s;
  voice_idle_ = true;
  testing::off_main([&] {
    briefs::poll_briefs(*state_);
    return 0;
  });
  // All twelve came in one pass: none is out of the page's reach.
  auto kept = state_->briefs.get();
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept.front()["id"], "n11");
  EXPECT_EQ(kept.back()["id"], "n0");
  EXPECT_EQ(app_.emitted("brief").back().payload["id"], "n11");
  ASSERT_EQ(app_.emitted("briefs").size(), 1u);
  EXPECT_EQ(app_.emitted("briefs")[0].payload, Json(kept));
  EXPECT_EQ(state_->prefs().last_seen, "2026-03-01T11:59:11.000000Z");
  // n3 is said aloud: its announcement, in the current conversation, then its speech.
  auto spoken = announced_.get_future();
  ASSERT_EQ(spoken.wait_for(10s), std::future_status::ready);
  EXPECT_GT(spoken.get(), 0u);
  EXPECT_EQ(server_.received("/api/news/n3/announce").size(), 1u);
}

// Once a meeting's notes are asked for, passes follow soon (here after milliseconds of the
// test's clock) rather than at the next regular pass; stopping Kelo cancels those still waiting.
TEST_F(BriefsTest, AskingForNotesBringsExtraPassesThatStopWithKelo) {
  start(true, stored("2026-03-01T11:00:00.000000Z"));
  conversations::Background::Options soon{[this] { return started_; }};
  soon.briefs_soon = {10ms, 20ms, 40ms};
  auto background = std::make_shared<conversations::Background>(soon);
  background->install(app_, *state_);
  background->briefs_soon(app_);
  clock_.wait_for_sleepers(3);
  clock_.advance(40ms);
  ASSERT_TRUE(app_.runtime().drain_for(10s));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(asked_.size(), 3u);
  }

  soon.briefs_soon = {1h};
  auto waiting = std::make_shared<conversations::Background>(soon);
  waiting->install(app_, *state_);
  waiting->briefs_soon(app_);
  waiting->shut_down();
  EXPECT_TRUE(app_.runtime().drain_for(10s)) << "a cancelled pass holds nothing";
  std::lock_guard lock(mutex_);
  EXPECT_EQ(asked_.size(), 3u);
}

TEST_F(BriefsTest, AFailedPassChangesNothingButAnEndedSessionSignsOut) {
  start(true, stored("2026-03-01T11:00:00.000000Z"));
  server_.set("GET", "/notifications", Reply::json(Json{{"detail", "no"}}, 500));
  testing::off_main([&] {
    briefs::poll_briefs(*state_);
    return 0;
  });
  EXPECT_EQ(state_->prefs().last_seen, "2026-03-01T11:00:00.000000Z");
  EXPECT_TRUE(state_->session.get());
  server_.set("GET", "/notifications", Reply::json(Json{{"detail", "no"}}, 401));
  testing::off_main([&] {
    briefs::poll_briefs(*state_);
    return 0;
  });
  EXPECT_FALSE(state_->session.get());

  EXPECT_EQ(error_of(call("news_later", Json{{"id", "n1"}})), "Sign in to Kelo first.");
}

TEST_F(BriefsTest, NewsLaterSendsTheIdAsOneSegment) {
  start();
  EXPECT_EQ(value_of(call("news_later", Json{{"id", "a b?c"}})), "I'll bring this up later.");
  EXPECT_EQ(server_.received().back().target, "/api/news/a%20b%3Fc/status");
  EXPECT_EQ(server_.received().back().json(), (Json{{"status", "later"}}));
}

TEST_F(BriefsTest, TheLoopsRunAtOnceAndStopOnClose) {
  start();
  background_->start_briefs(app_);
  background_->start_agent_name(app_);
  EXPECT_TRUE(server_.wait_for("/notifications", 1, 10s));
  EXPECT_TRUE(server_.wait_for("/desktop/config", 1, 10s));
  background_->shut_down();
  app_.runtime().drain();  // the sleeping timers are cancelled: nothing holds the runtime
}

}  // namespace
}  // namespace kelo
