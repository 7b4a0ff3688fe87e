// Starting, recording and stopping a meeting in the real recorder thread, with the microphones of
// the test sound server and the fake assistant server; the consent question goes through the
// platform seam's recording fake.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <numbers>
#include <thread>

#include "meeting_fixture.h"
#include "meetings/meeting_service.h"
#include "meetings/meeting_upload.h"
#include "shell/commands.h"
#include "shell/meeting_commands.h"
#include "sound_server.h"
#include "state/update_state.h"
#include "support/fake_subsystems.h"
#include "voice/voice.h"

namespace kelo::meeting {
namespace {

using namespace std::chrono_literals;
using testing::MeetingApp;
using testing::Reply;

// Parts of one second of audio, so a test records several in a few seconds.
Deps short_parts() {
  Deps deps;
  deps.limits.part_samples = 16000;
  deps.limits.min_samples = 8000;
  return deps;
}

std::vector<std::int16_t> tone(std::size_t samples, double level = 5000.0) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(
        level * std::numbers::sqrt2 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 16000.0)));
  return out;
}

// Writes samples into the FIFO microphone of the test sound server.
void feed_pipe(const std::vector<std::int16_t>& samples) {
  const char* fifo = std::getenv("KELO_TEST_PIPE_MIC");
  ASSERT_NE(fifo, nullptr) << "run under scripts/test-env";
  int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(std::int16_t);
  while (left > 0) {
    ssize_t n = ::write(fd, bytes, left);
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::size_t count_calls(const MeetingApp& m, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& c : m.app.calls())
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

// ---- refusals before anything is recorded ----------------------------------------------------

TEST(MeetingStart, RefusalsComeBeforeTheDialogAndTheServer) {
  {
    meeting::Deps deps;
    auto flags = std::make_shared<updates::Updates>();
    flags->installing = true;
    deps.updates = flags;
    MeetingApp m(std::move(deps));
    auto r = m.meetings->start("Standup");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence, kWaitForUpdate);
    EXPECT_EQ(count_calls(m, "ask "), 0u);
  }
  {
    MeetingApp m({}, /*signed_in=*/false);
    auto r = m.meetings->start(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence, "Sign in to Kelo first.");
    EXPECT_EQ(count_calls(m, "ask "), 0u);
  }
  {
    MeetingApp m;
    {
      std::lock_guard lock(m.meetings->state_mutex);
      m.meetings->published.saving = true;
    }
    auto r = m.meetings->start(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence, kAlreadyTakingNotes);
  }
}

TEST(MeetingStart, OnlyStartRecordingConsents) {
  struct Case {
    const char* what;
    Result<bool> answer;
  };
  const Case cases[] = {{"Cancel or a closed window", false},
                        {"the dialog failed", fail("The window system did not answer.")}};
  for (const auto& c : cases) {
    MeetingApp m;
    m.app.ask_answer = c.answer;
    auto r = m.meetings->start("Standup");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().sentence, kNotStarted) << c.what;
    EXPECT_EQ(m.app.calls(),
              std::vector<std::string>{"ask Start meeting recording? " + std::string(kConsentText)})
        << c.what;
    EXPECT_TRUE(m.server.received("/meetings").empty()) << c.what;
    EXPECT_TRUE(m.app.emitted("meeting-state").empty()) << c.what;
    EXPECT_FALSE(m.meetings->busy()) << c.what;
  }
}

TEST(MeetingStart, TheToggleTellsARefusalInANotificationAndThePublishedError) {
  MeetingApp m;
  m.app.ask_answer = false;
  m.meetings->toggle();
  EXPECT_EQ(m.notifications(),
            std::vector<std::string>{"Couldn't take meeting notes Recording was not started."});
  EXPECT_EQ(m.meetings->state().error, kNotStarted);
  EXPECT_FALSE(m.meetings->state().active);
}

TEST(MeetingStart, ASecondStartWhileTheFirstAsksIsRefusedAndTheFirstCountsAsBusy) {
  std::promise<void> asked;
  std::promise<bool> answer;
  auto answered = answer.get_future().share();
  Deps deps;
  deps.consent = [&](platform::App&) -> Result<bool> {
    asked.set_value();
    return answered.get();
  };
  MeetingApp m(deps);
  auto first = std::async(std::launch::async, [&] { return m.meetings->start(std::nullopt); });
  asked.get_future().wait();

  EXPECT_TRUE(m.meetings->busy());  // Quit and updates must wait for a meeting still starting
  auto second = m.meetings->start(std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sentence, kAlreadyStarting);

  answer.set_value(false);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, kNotStarted);
  EXPECT_FALSE(m.meetings->busy());
}

TEST(MeetingStart, AMeetingIdThatCouldLeaveTheFolderIsRefusedAndClosed) {
  MeetingApp m;
  m.server.set("POST", "/meetings", Reply::json(Json{{"id", "../../x"}, {"title", "T"}}));
  auto r = m.meetings->start("T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, kBadMeetingId);
  auto all = m.server.received();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].target, "/meetings/..%2F..%2Fx/finish");
  EXPECT_TRUE(m.holds().empty());
  EXPECT_FALSE(std::filesystem::exists(m.dir / "x"));
}

TEST(MeetingStart, QuittingWhileTheServerOpensTheMeetingEndsTheStartAtOnce) {
  MeetingApp m;
  Reply slow = Reply::json(Json{{"id", "m1"}, {"title", "T"}});
  slow.delay = 20s;
  m.server.set("POST", "/meetings", slow);
  auto starting = std::async(std::launch::async, [&] { return m.meetings->start(std::nullopt); });
  ASSERT_TRUE(m.server.wait_for("/meetings", 1, 10s));
  auto before = std::chrono::steady_clock::now();
  m.meetings->shut_down();
  auto r = starting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(r);
  EXPECT_TRUE(m.holds().empty());
  EXPECT_FALSE(m.meetings->busy());
}

TEST(MeetingStart, AServerFailureIsTheClientsSentence) {
  MeetingApp m;
  m.server.set("POST", "/meetings", Reply::json(Json{{"detail", "Meetings are off."}}, 403));
  auto r = m.meetings->start("T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, "Meetings are off.");
  EXPECT_TRUE(m.holds().empty());
}

TEST(MeetingService, InstallBuildsTheRecordWhoseBusyQuitAndUpdatesRespect) {
  testing::FakePlatform app;
  testing::TempDir dir;
  AppState state(app, dir / "state.json", prefs::Prefs{}, std::nullopt,
                 testing::FakeSubsystems{}.record());
  MeetingService service;
  EXPECT_FALSE(service.busy(app));
  service.install(app, state);
  auto meetings = service.meetings();
  ASSERT_TRUE(meetings);
  EXPECT_EQ(&meetings->app_state(), &state);
  EXPECT_FALSE(service.busy(app));
  meetings->starting = true;  // consent given, the server not yet answered
  EXPECT_TRUE(service.busy(app));
  meetings->starting = false;
  {
    std::lock_guard lock(meetings->state_mutex);
    meetings->published.saving = true;
  }
  EXPECT_TRUE(service.busy(app));
  // Quitting (run() shuts every subsystem down) ends meetings: later starts are refused.
  EXPECT_FALSE(meetings->shutting_down());
  service.shut_down();
  EXPECT_TRUE(meetings->shutting_down());
  service.shut_down();    // a second call changes nothing
  app.runtime().drain();  // the start-up pass over kept meetings reads the state
}

// ---- the commands ----------------------------------------------------------------------------

TEST(MeetingCommands, StateAndStopAnswerTheStateAndStopWithoutARecordingPublishesNothing) {
  MeetingApp m;
  // The commands reach the recorder through its interface, as the entry wires it.
  auto parts = testing::FakeSubsystems{}.record();
  auto service = std::make_shared<meeting::MeetingService>();
  service->install(m.app, *m.state);
  parts->meetings = service;
  Json args = Json::object();
  commands::Call call{m.app, *parts, m.state.get(), "meeting_state", "main", args};
  auto state = commands::meeting_state(call);
  ASSERT_TRUE(state);
  EXPECT_EQ(json::dump(std::get<Json>(*state)),
            R"({"active":false,"saving":false,"title":null,"started_ms":null,)"
            R"("system_audio":false,"error":null})");
  auto stopped = commands::stop_meeting(
      commands::Call{m.app, *parts, m.state.get(), "stop_meeting", "main", args});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<Json>(*stopped)["active"], false);
  EXPECT_TRUE(m.app.emitted("meeting-state").empty());

  Json bad{{"title", 5}};
  auto refused = commands::start_meeting(
      commands::Call{m.app, *parts, m.state.get(), "start_meeting", "main", bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence.rfind("invalid args `title` for command `start_meeting`", 0),
            0u);
  const auto* row = commands::find("start_meeting");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->runs, commands::Runs::Task);
}

// ---- recording from the test sound server ---------------------------------------------------

class Recording : public testing::SoundServerTest {};

TEST_F(Recording, ThreePartsFromThePipeMicrophoneReachTheServerAndTheNotesAreAskedFor) {
  MeetingApp m(short_parts(), true, std::string(testing::kPipeMic));
  auto started = m.meetings->start("  Weekly  ");
  ASSERT_TRUE(started) << started.error().sentence;
  const std::string id = m.meetings->current_run()->id;
  EXPECT_TRUE(started->active);
  EXPECT_EQ(started->title, "Weekly");
  EXPECT_TRUE(started->started_ms.has_value());
  EXPECT_FALSE(started->system_audio);
  EXPECT_EQ(m.server.last("/meetings")->json(),
            (Json{{"recording_consent", true}, {"title", "Weekly"}}));
  EXPECT_EQ(m.holds(), std::vector<bool>{true});
  EXPECT_TRUE(m.meetings->busy());
  {
    std::lock_guard lock(m.app.mutex);
    EXPECT_EQ(m.app.tray_texts["meeting"], "Stop meeting notes");
    EXPECT_EQ(m.app.tray_tooltip, "Kelo (taking notes)");
  }

  // Three seconds of tone: two whole parts while recording, the rest handed over at the stop.
  feed_pipe(tone(48000));
  ASSERT_TRUE(m.server.wait_for("/meetings/" + id + "/audio", 2, 20s));
  auto stopped = m.meetings->stop();
  EXPECT_FALSE(stopped.active);
  EXPECT_TRUE(stopped.saving);
  ASSERT_TRUE(m.wait_state([](const MeetingState& s) { return !s.saving; }));

  auto parts = m.server.received("/meetings/" + id + "/audio");
  ASSERT_EQ(parts.size(), 3u);
  // The pipe delivers faster than real time, so the offsets (arrival times) may coincide; they
  // never go back, and no sample is lost between the parts.
  double previous = 0.0;
  std::size_t samples = 0;
  for (const auto& p : parts) {
    ASSERT_EQ(p.parts.size(), 3u);
    EXPECT_EQ(p.parts[1].data, "mic");
    double offset = std::stod(p.parts[2].data);
    EXPECT_GE(offset, previous);
    previous = offset;
    samples += (p.parts[0].data.size() - 44) / 2;
  }
  EXPECT_EQ(parts[0].parts[0].data.size(), 44u + 2u * 16384u);  // 32 frames of 512 samples
  EXPECT_GE(samples, 93u * 512u);
  EXPECT_EQ(m.server.received("/meetings/" + id + "/finish").size(), 1u);
  EXPECT_EQ(m.holds(), (std::vector<bool>{true, false}));
  EXPECT_EQ(m.meetings->state().error, std::nullopt);
  EXPECT_EQ(m.notifications(),
            std::vector<std::string>{"Meeting notes " + std::string(kSavedText)});
  EXPECT_FALSE(std::filesystem::exists(m.folder(id)));
}

TEST_F(Recording, TheVoiceThreadLetsTheMicrophoneGoWhileAMeetingRecords) {
  auto [tx, rx] = voice::channel<voice::Cmd>();
  auto handle = std::make_shared<voice::Voice>(tx, player::Player(),
                                               std::make_shared<std::atomic<bool>>(true));
  Deps deps = short_parts();
  deps.voice = [handle] { return handle; };
  MeetingApp m(std::move(deps), true, std::string(testing::kPipeMic), /*count_voice_holds=*/false);
  auto next_meeting_command = [&rx]() -> std::optional<bool> {
    while (auto cmd = rx.recv_for(10s)) {
      if (auto* meeting = std::get_if<voice::Meeting>(&*cmd)) return meeting->on;
    }
    return std::nullopt;
  };

  auto started = m.meetings->start(std::nullopt);
  ASSERT_TRUE(started) << started.error().sentence;
  EXPECT_EQ(next_meeting_command(), true);
  m.meetings->stop();
  ASSERT_TRUE(m.wait_state([](const MeetingState& s) { return !s.saving; }));
  EXPECT_EQ(next_meeting_command(), false);
}

TEST_F(Recording, AMicrophoneThatCannotOpenFinishesTheServerMeetingAndGivesTheVoiceThreadBack) {
  const char* previous = std::getenv("PULSE_SERVER");
  std::string saved = previous ? previous : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/kelo-no-sound", 1);
  MeetingApp m;
  auto r = m.meetings->start(std::nullopt);
  if (previous)
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, "No microphone found.");
  EXPECT_EQ(m.holds(), (std::vector<bool>{true, false}));
  auto all = m.server.received();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].path.rfind("/meetings/", 0), 0u);
  EXPECT_EQ(all[1].path.substr(all[1].path.size() - 7), "/finish");
  EXPECT_FALSE(m.meetings->busy());
  EXPECT_TRUE(m.app.emitted("meeting-state").empty());
}

TEST_F(Recording, AMicrophoneRemovedMidMeetingKeepsWhatWasRecordedAndSaysSo) {
  const std::string name = "Kelo Meeting Microphone " + std::to_string(getpid());
  testing::PulseModule mic({"module-sine-source",
                            "source_name=kelo_meeting_mic_" + std::to_string(getpid()),
                            "source_properties='device.description=\"" + name + "\"'"});
  MeetingApp m(short_parts(), true, name);
  auto started = m.meetings->start(std::nullopt);
  ASSERT_TRUE(started) << started.error().sentence;
  const std::string id = m.meetings->current_run()->id;
  ASSERT_TRUE(m.server.wait_for("/meetings/" + id + "/audio", 1, 20s));

  mic.unload();
  ASSERT_TRUE(m.wait_state([](const MeetingState& s) { return !s.active && !s.saving; }));
  EXPECT_EQ(m.meetings->state().error, std::string(kMicrophoneLost));
  EXPECT_EQ(m.notifications(),
            std::vector<std::string>{"Meeting notes " + std::string(kMicrophoneLost)});
  EXPECT_GE(m.server.received("/meetings/" + id + "/audio").size(), 1u);
  EXPECT_EQ(m.server.received("/meetings/" + id + "/finish").size(), 1u);
  EXPECT_EQ(m.holds(), (std::vector<bool>{true, false}));
}

TEST_F(Recording, APartThatStopsReceivingAudioIsHandedOverWhenItGrowsOld) {
  Deps deps = short_parts();
  deps.limits.part_samples = 960000;
  deps.limits.part_seconds = 60.0;
  deps.limits.stale_seconds = 1.5;
  MeetingApp m(deps, true, std::string(testing::kPipeMic));
  auto started = m.meetings->start(std::nullopt);
  ASSERT_TRUE(started) << started.error().sentence;
  const std::string id = m.meetings->current_run()->id;
  feed_pipe(tone(12000));
  // The pipe goes quiet: the part is sent without a stop.
  ASSERT_TRUE(m.server.wait_for("/meetings/" + id + "/audio", 1, 20s));
  EXPECT_TRUE(m.meetings->state().active);
  m.meetings->stop();
  ASSERT_TRUE(m.wait_state([](const MeetingState& s) { return !s.saving; }));
  EXPECT_EQ(m.server.received("/meetings/" + id + "/audio").size(), 1u);
}

TEST_F(Recording, QuittingDuringARecordingEndsItPromptlyAndKeepsTheAudio) {
  MeetingApp m(short_parts(), true, std::string(testing::kPipeMic));
  auto started = m.meetings->start(std::nullopt);
  ASSERT_TRUE(started) << started.error().sentence;
  const std::string id = m.meetings->current_run()->id;
  Reply slow = Reply::json(Json{{"ok", true}});
  slow.delay = 20s;
  m.server.set("POST", "/meetings/" + id + "/audio", slow);
  const auto answered = m.server.received("/meetings/" + id + "/audio").size();
  feed_pipe(tone(24000));
  ASSERT_TRUE(m.server.wait_for("/meetings/" + id + "/audio", answered + 1, 20s));

  auto before = std::chrono::steady_clock::now();
  m.meetings->shut_down();
  m.app.runtime().drain();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(pending_files(m.folder(id)).empty());
  EXPECT_TRUE(m.server.received("/meetings/" + id + "/finish").empty());
  auto refused = m.meetings->start(std::nullopt);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace kelo::meeting
