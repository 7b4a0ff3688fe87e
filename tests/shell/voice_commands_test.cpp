// The read-aloud and voice-choice rows of the command table, through the real voice service.
#include "shell/voice_commands.h"

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "fake_server/fake_server.h"
#include "fake_subsystems.h"
#include "shell/commands.h"
#include "state/app_state.h"
#include "temp_dir.h"
#include "voice/service.h"

namespace kelo::commands {
namespace {

class VoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    parts->voice = service;
    state = std::make_shared<AppState>(app, dir / "state.json", prefs::Prefs{},
                                       auth::Session{server.url(), "token-1"}, parts);
    service->install(app, *state);
  }
  void TearDown() override { service->shut_down(); }

  Reply call(std::string_view name, const Json& args) {
    const Command* command = find(name);
    EXPECT_NE(command, nullptr);
    EXPECT_EQ(command->runs, Runs::Task) << "they reach the server: never the main thread";
    return command->body(Call{app, *parts, state.get(), name, "main", args});
  }

  testing::TempDir dir;
  testing::FakeServer server;
  // Outlives the platform: tasks its runtime drains at the end may still use it.
  std::shared_ptr<AppState> state;
  testing::FakePlatform app{dir.path()};
  std::shared_ptr<voice::VoiceService> service = std::make_shared<voice::VoiceService>();
  std::shared_ptr<Subsystems> parts = testing::FakeSubsystems{}.record();
};

TEST_F(VoiceCommands, ArgumentsAndAStartingApp) {
  auto missing = call("speak_text", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sentence,
            "invalid args `text` for command `speak_text`: command speak_text missing required key "
            "text");
  // Before set-up has spawned the voice thread there is no player to speak with.
  auto early = call("speak_text", Json{{"text", "hi"}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().sentence, "Kelo is still starting. Try again in a moment.");
}

TEST_F(VoiceCommands, AnswersComeFromTheServer) {
  service->spawn(app, modes::VoiceMode::Push, std::nullopt, std::nullopt);
  auto options = call("voice_options", Json{{"pageToken", "p2"}});
  ASSERT_TRUE(options) << options.error().sentence;
  EXPECT_EQ(std::get<Json>(*options)["settings"]["tts_voice"], "alloy");
  EXPECT_EQ(server.last("/voice/options")->param("page_token"), "p2");

  auto saved = call("save_voice", Json{{"choices", Json{{"tts_voice", "nova"}}}});
  ASSERT_TRUE(saved) << saved.error().sentence;
  EXPECT_EQ(std::get<Json>(*saved)["tts_voice"], "nova");

  state->session.set(std::nullopt);
  for (const char* name : {"speak_text", "preview_voice"}) {
    auto refused = call(name, Json{{"text", "hi"}, {"choices", Json::object()}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence, "Sign in to Kelo first.");
  }
}

}  // namespace
}  // namespace kelo::commands
