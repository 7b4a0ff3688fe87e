// Read-aloud, voice previews and the voice list against the fake assistant server, played on the
// test sound server.
#include "voice/read_aloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_platform.h"
#include "fake_server/fake_server.h"
#include "fake_subsystems.h"
#include "sound_server.h"
#include "state/app_state.h"
#include "temp_dir.h"

namespace kelo::voice {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;

class ReadAloud : public testing::SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    player.set_output(testing::kHeadset);
    auto [t, r] = channel<Cmd>();
    tx = std::move(t);
    rx = std::move(r);
    voice = std::make_unique<Voice>(tx, player, std::make_shared<std::atomic<bool>>(true));
    sign_in(true);
  }
  void sign_in(bool signed_in) {
    std::optional<auth::Session> session;
    if (signed_in) session = auth::Session{server.url(), "token-1"};
    app = std::make_unique<testing::FakePlatform>(dir.path());
    state = std::make_shared<AppState>(*app, dir / "state.json", prefs::Prefs{}, session,
                                       testing::FakeSubsystems{}.record());
  }
  std::vector<std::string> read_aloud_states() {
    std::vector<std::string> out;
    for (const auto& e : app->emitted("read-aloud")) out.push_back(e.payload["state"]);
    return out;
  }
  // The Speaking flags sent to the voice thread so far.
  std::vector<bool> speaking() {
    std::vector<bool> out;
    while (auto cmd = rx.try_recv())
      if (auto* s = std::get_if<Speaking>(&*cmd)) out.push_back(s->on);
    return out;
  }
  bool slot_taken() { return state->read_aloud.get().has_value(); }

  testing::TempDir dir;
  FakeServer server;
  player::Player player;
  Sender<Cmd> tx;
  Receiver<Cmd> rx;
  std::unique_ptr<Voice> voice;
  // Outlives the platform: tasks its runtime drains at the end may still use it.
  std::shared_ptr<AppState> state;
  std::unique_ptr<testing::FakePlatform> app;
};

TEST_F(ReadAloud, SpeaksTheTextOnTheChosenOutput) {
  testing::Recorder headset(testing::kHeadsetMonitor);
  auto spoken = speak_text(*state, *voice, "Here is your brief.");
  ASSERT_TRUE(spoken) << spoken.error().sentence;
  headset.wait_until_played();
  EXPECT_GT(testing::loud_ms(headset.stop(), testing::Recorder::kRate), 250.0);

  EXPECT_EQ(server.last("/voice/speak")->json(), (Json{{"text", "Here is your brief."}}));
  EXPECT_EQ(read_aloud_states(), (std::vector<std::string>{"loading", "playing", "stopped"}));
  EXPECT_EQ(speaking(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(slot_taken());
}

TEST_F(ReadAloud, ANewerReadAloudTakesOverAndClosesTheBracket) {
  Reply slow = Reply::bytes(testing::tone_wav(), "audio/wav");
  slow.delay = 800ms;
  server.queue("POST", "/voice/speak", slow);
  auto first = std::async(std::launch::async, [&] { return speak_text(*state, *voice, "one"); });
  ASSERT_TRUE(server.wait_for("/voice/speak", 1, 10s));
  auto second = speak_text(*state, *voice, "two");
  ASSERT_TRUE(second);
  auto first_result = first.get();
  EXPECT_TRUE(first_result) << "the superseded one answers without failure";

  auto states = read_aloud_states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "loading"), 2);
  EXPECT_EQ(std::count(states.begin(), states.end(), "stopped"), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), "playing"), 1);
  EXPECT_EQ(speaking(), (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(slot_taken());
}

TEST_F(ReadAloud, StoppingEndsThePlaybackAndTheCommand) {
  server.set("POST", "/voice/speak", Reply::bytes(testing::tone_wav(5000ms), "audio/wav"));
  auto spoken = std::async(std::launch::async, [&] { return speak_text(*state, *voice, "long"); });
  auto began = std::chrono::steady_clock::now();
  while (read_aloud_states().size() < 2 && std::chrono::steady_clock::now() - began < 10s)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(read_aloud_states().back(), "playing");
  EXPECT_TRUE(slot_taken());
  player.stop();
  ASSERT_EQ(spoken.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(spoken.get());
  EXPECT_EQ(read_aloud_states().back(), "stopped");
}

TEST_F(ReadAloud, Failures) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<Reply> reply;
    std::string sentence;  // its beginning
    std::vector<std::string> states;
    bool signs_out;
  };
  for (const Case& c : std::vector<Case>{
           {"signed out", false, std::nullopt, "Sign in to Kelo first.", {}, false},
           {"server error",
            true,
            Reply::json(Json{{"detail", "No voice today."}}, 500),
            "No voice today.",
            {"loading", "stopped"},
            false},
           {"session ended",
            true,
            Reply::json(Json::object(), 401),
            "",
            {"loading", "stopped"},
            true},
           {"not audio",
            true,
            Reply::bytes("not audio at all"),
            "Couldn't decode audio: ",
            {"loading", "stopped"},
            false},
       }) {
    SCOPED_TRACE(c.name);
    sign_in(c.signed_in);
    server.reset();
    if (c.reply) server.set("POST", "/voice/speak", *c.reply);
    auto spoken = speak_text(*state, *voice, "hello");
    ASSERT_FALSE(spoken);
    EXPECT_EQ(spoken.error().sentence.substr(0, c.sentence.size()), c.sentence);
    EXPECT_EQ(read_aloud_states(), c.states);
    const std::vector<bool> bracket =
        c.signed_in ? std::vector<bool>{true, false} : std::vector<bool>{};
    EXPECT_EQ(speaking(), bracket);
    EXPECT_EQ(app->emitted("session-expired").size(), c.signs_out ? 1u : 0u);
    EXPECT_FALSE(slot_taken());
  }
}

TEST_F(ReadAloud, APreviewPlaysTheChoicesSample) {
  Json choices = Json{{"tts_provider", "openai"}, {"tts_voice", "nova"}, {"style", true}};
  auto previewed = preview_voice(*state, *voice, choices);
  ASSERT_TRUE(previewed) << previewed.error().sentence;
  EXPECT_EQ(server.last("/voice/preview")->json(), choices);
  ASSERT_EQ(app->emitted("voice-preview").size(), 1u);
  EXPECT_EQ(app->emitted("voice-preview")[0].payload, Json("playing"));
  EXPECT_TRUE(read_aloud_states().empty());
  EXPECT_EQ(speaking(), (std::vector<bool>{true, false}));
}

TEST_F(ReadAloud, TheVoiceListAndTheSavedChoice) {
  auto first = voice_options(*state, "");
  ASSERT_TRUE(first) << first.error().sentence;
  auto asked = server.last("/voice/options");
  EXPECT_EQ(asked->target, "/voice/options?page_token=");
  EXPECT_TRUE(first->contains("voices"));
  (void)voice_options(*state, "a b&c");
  EXPECT_EQ(server.last("/voice/options")->param("page_token"), "a b&c");

  // Whatever shape the page sends goes to the server unchanged.
  for (const Json& choices : {Json{{"tts_voice", "nova"}, {"tts_model", nullptr}},
                              Json::array({1, "two"}), Json("text")}) {
    server.set("POST", "/voice/settings", Reply::json(Json{{"saved", true}}));
    auto saved = save_voice(*state, choices);
    ASSERT_TRUE(saved) << saved.error().sentence;
    EXPECT_EQ(*saved, (Json{{"saved", true}}));
    EXPECT_EQ(server.last("/voice/settings")->json(), choices);
  }

  server.set("GET", "/voice/options", Reply::json(Json{{"detail", "Voices are resting."}}, 503));
  auto failed = voice_options(*state, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sentence, "Voices are resting.");
  sign_in(false);
  EXPECT_EQ(save_voice(*state, Json::object()).error().sentence, "Sign in to Kelo first.");
}

}  // namespace
}  // namespace kelo::voice
