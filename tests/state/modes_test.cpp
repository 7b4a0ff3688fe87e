#include "state/modes.h"

#include <gtest/gtest.h>

#include <memory>

#include "state/app_state.h"
#include "state/subsystems.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"

namespace kelo {
namespace {

using modes::Rest;
using modes::VoiceMode;
using testing::FakePlatform;
using testing::TempDir;
using testing::write_file;

// One running application with controllable voice files and a count of detector loads.
struct World {
  explicit World(prefs::Prefs prefs = {}) {
    testing::FakeSubsystems f;
    f.wake->on_assets_ready = [this](const std::filesystem::path& root) {
      EXPECT_EQ(root, dir.path() / "vosk");
      return assets;
    };
    f.wake->on_start_loader = [this](platform::App&) { ++loads; };
    state = std::make_shared<AppState>(app, dir / "state.json", std::move(prefs), std::nullopt,
                                       f.record());
  }
  modes::VoiceStatus publish() {
    publish_voice_status(*state);
    return state->voice_status.get();
  }

  TempDir dir;
  std::shared_ptr<AppState> state;  // outlives the platform's runtime
  FakePlatform app{dir.path()};
  bool assets = false;
  int loads = 0;
};

prefs::Prefs in_mode(VoiceMode mode) {
  prefs::Prefs p;
  p.voice_mode = mode;
  return p;
}

TEST(VoiceStatus, ReasonDecisionTable) {
  const std::string mic = "Kelo can't hear your microphone.";
  const std::string hint = "Download the voice files in Settings to use “Hey Kelo”.";
  const std::string loader = "Couldn't load the speech engine: bad file";
  struct Case {
    const char* name;
    VoiceMode mode;
    Rest rest;
    std::optional<std::string> mic_reason;
    bool downloading;
    bool assets;
    bool wake_loaded;
    std::optional<std::string> previous;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"push ignores the microphone",
       VoiceMode::Push,
       Rest::Awake,
       mic,
       false,
       false,
       false,
       {},
       {}},
      {"push ignores a download", VoiceMode::Push, Rest::Awake, {}, true, false, false, {}, {}},
      {"hands-free shows the microphone",
       VoiceMode::Handsfree,
       Rest::Awake,
       mic,
       false,
       false,
       false,
       {},
       mic},
      {"hands-free without a problem",
       VoiceMode::Handsfree,
       Rest::Standby,
       {},
       false,
       false,
       false,
       loader,
       {}},
      {"wake: microphone first", VoiceMode::Wake, Rest::Awake, mic, false, false, false, {}, mic},
      {"wake asleep: download hint",
       VoiceMode::Wake,
       Rest::Asleep,
       mic,
       false,
       false,
       false,
       {},
       hint},
      {"wake downloading",
       VoiceMode::Wake,
       Rest::Asleep,
       mic,
       true,
       false,
       false,
       {},
       "Downloading the voice files…"},
      {"wake downloading, files there",
       VoiceMode::Wake,
       Rest::Awake,
       {},
       true,
       true,
       true,
       {},
       "Downloading the voice files…"},
      {"wake ready", VoiceMode::Wake, Rest::Awake, {}, false, true, true, loader, {}},
      {"files ready, not loaded, nothing before",
       VoiceMode::Wake,
       Rest::Awake,
       {},
       false,
       true,
       false,
       {},
       {}},
      {"files ready: the downloading hint goes",
       VoiceMode::Wake,
       Rest::Awake,
       {},
       false,
       true,
       false,
       "Downloading the voice files…",
       {}},
      {"files ready: the download hint goes",
       VoiceMode::Wake,
       Rest::Awake,
       {},
       false,
       true,
       false,
       hint,
       {}},
      {"files ready: the loader's failure stays",
       VoiceMode::Wake,
       Rest::Awake,
       {},
       false,
       true,
       false,
       loader,
       loader},
      {"eight characters are compared",
       VoiceMode::Wake,
       Rest::Awake,
       {},
       false,
       true,
       false,
       "Downloa",
       "Downloa"},
      {"the comparison is exact",
       VoiceMode::Wake,
       Rest::Awake,
       {},
       false,
       true,
       false,
       "download failed",
       "download failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(in_mode(c.mode));
    w.assets = c.assets;
    w.state->rest.set(c.rest);
    w.state->voice_reason.set(c.mic_reason);
    if (c.wake_loaded) w.state->wake.set(LoadedWake{"Kelo", "Hey Kelo", std::nullopt});
    w.state->voice_status.with([&](modes::VoiceStatus& s) {
      s.downloading = c.downloading;
      s.reason = c.previous;
    });

    auto status = w.publish();
    EXPECT_EQ(status.reason, c.expected);
    EXPECT_EQ(status.mode, c.mode);
    EXPECT_EQ(status.rest, c.rest);
    EXPECT_EQ(status.downloading, c.downloading);  // never changed here
    EXPECT_EQ(status.assets_ready, c.assets);
    EXPECT_EQ(status.wake_ready, c.wake_loaded);
    auto events = w.app.emitted("voice-status");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, json::write(status));
  }
}

TEST(VoiceStatus, TheLoadersFailureSurvivesUntilTheDetectorLoads) {
  World w(in_mode(VoiceMode::Wake));
  w.assets = true;
  w.state->voice_status.with(
      [](modes::VoiceStatus& s) { s.reason = "The wake-word recognizer didn't start."; });
  EXPECT_EQ(w.publish().reason, "The wake-word recognizer didn't start.");
  EXPECT_EQ(w.publish().reason, "The wake-word recognizer didn't start.");
  w.state->wake.set(LoadedWake{"Kelo", "Hey Kelo", std::nullopt});
  EXPECT_EQ(w.publish().reason, std::nullopt);
}

TEST(VoiceStatus, PhraseNoteAndNameFromTheDetectorOrTheName) {
  prefs::Prefs p = in_mode(VoiceMode::Wake);
  p.agent_name = "Ada Lovelace";
  World w(p);
  w.state->tray_modes.set(TrayModes{});

  auto status = w.publish();
  EXPECT_EQ(status.agent_name, "Ada Lovelace");
  EXPECT_EQ(status.wake_phrase, "Hey Ada Lovelace");
  EXPECT_EQ(status.wake_note, std::nullopt);
  EXPECT_EQ(status.reason, "Download the voice files in Settings to use “Hey Ada Lovelace”.");
  EXPECT_EQ(w.app.tray_texts["mode_wake"], "Voice: “Hey Ada Lovelace”");
  EXPECT_EQ(w.app.tray_texts.count("mode_push"), 0u);

  const std::string note =
      "“Ada Lovelace” isn't fully in the offline voice model's vocabulary, so say “Hey Ada” (or "
      "“Hey Kelo”).";
  w.state->wake.set(LoadedWake{"Ada Lovelace", "Hey Ada", note});
  status = w.publish();
  EXPECT_EQ(status.wake_phrase, "Hey Ada");
  EXPECT_EQ(status.wake_note, note);
  EXPECT_TRUE(status.wake_ready);
  EXPECT_EQ(w.app.tray_texts["mode_wake"], "Voice: “Hey Ada”");

  // Without the tray registered yet, publishing leaves the tray alone.
  World early;
  early.publish();
  EXPECT_TRUE(early.app.calls().empty());
}

TEST(VoiceStatus, JsonHasNineKeysWithNulls) {
  modes::VoiceStatus s;
  s.wake_phrase = "Hey Kelo";
  s.agent_name = "Kelo";
  EXPECT_EQ(json::write_text(s),
            R"({"mode":"push","assets_ready":false,"wake_ready":false,"downloading":false,)"
            R"("reason":null,"rest":"awake","wake_phrase":"Hey Kelo","wake_note":null,)"
            R"("agent_name":"Kelo"})");
  s.mode = VoiceMode::Handsfree;
  s.rest = Rest::Standby;
  s.reason = "r";
  EXPECT_EQ(json::write(s)["mode"], "handsfree");
  EXPECT_EQ(json::write(s)["rest"], "standby");
  EXPECT_EQ(json::write(s)["reason"], "r");
}

TEST(VoiceStatus, MicrophoneReasonComesAndGoes) {
  World w(in_mode(VoiceMode::Handsfree));
  note_voice_reason(*w.state, "No microphone found.");
  EXPECT_EQ(w.state->voice_status.get().reason, "No microphone found.");
  note_voice_reason(*w.state, std::nullopt);
  EXPECT_EQ(w.state->voice_status.get().reason, std::nullopt);
  EXPECT_EQ(w.app.emitted("voice-status").size(), 2u);
}

TEST(VoiceStatus, NoteAgentNameStoresOnlyARealChange) {
  World w;
  note_agent_name(*w.state, "  Kelo \t");  // the effective name already
  EXPECT_EQ(w.loads, 0);
  EXPECT_TRUE(w.app.emitted().empty());
  EXPECT_FALSE(std::filesystem::exists(w.dir / "state.json"));

  note_agent_name(*w.state, "  Ada ");
  EXPECT_EQ(w.state->prefs().agent_name, "Ada");
  w.state->flush_prefs();
  EXPECT_EQ(prefs::load(w.dir / "state.json").agent_name, "Ada");
  EXPECT_EQ(w.loads, 1);
  auto events = w.app.emitted("voice-status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["agent_name"], "Ada");
  EXPECT_EQ(events[0].payload["wake_phrase"], "Hey Ada");

  note_agent_name(*w.state, "Ada");
  EXPECT_EQ(w.loads, 1);

  note_agent_name(*w.state, " \u3000");  // blank: back to the default
  EXPECT_EQ(w.state->prefs().agent_name, "Kelo");
  EXPECT_EQ(w.loads, 2);
}

TEST(VoiceStatus, ReadAloudStates) {
  World w;
  read_aloud_state(w.app, "paused");
  auto events = w.app.emitted("read-aloud");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json({{"state", "paused"}}));
  w.app.emit_failure = "no window";
  read_aloud_state(w.app, "playing");  // ignored
}

}  // namespace
}  // namespace kelo
