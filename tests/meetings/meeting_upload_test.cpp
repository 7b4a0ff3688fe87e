// The uploader against the fake assistant server: retries and their waits, parts kept on disk
// and sent by the later pass, refused and lost parts counted, the notes asked for, and what
// the user is told.

#include "meetings/meeting_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "meeting_fixture.h"
#include "voice/wav.h"

namespace kelo::meeting {
namespace {

using namespace std::chrono_literals;
using testing::MeetingApp;
using testing::Reply;

Chunk speech(double offset_s, std::size_t samples = 16000) {
  return Chunk{std::vector<std::int16_t>(samples, 2000), "mic", offset_s, {}};
}

// Opens a meeting on the fake server, as the start does; its id.
std::string open_meeting(MeetingApp& m) {
  api::Client c(m.server.url(), "token-1");
  auto started =
      c.post_json<Started>("/meetings", Json{{"recording_consent", true}, {"title", "Standup"}});
  EXPECT_TRUE(started);
  return started ? started->id : std::string();
}

class Uploading : public ::testing::Test {
 protected:
  MeetingApp m;
  std::string id = open_meeting(m);
  std::shared_ptr<meeting::Run> run = std::make_shared<meeting::Run>();
  std::string kAudio = "/meetings/" + id + "/audio";
  std::string kFinish = "/meetings/" + id + "/finish";

  // A recording of meeting "m1" that has started; its parts are `chunks`. `stopped`: the user
  // stopped it before the uploader ends (else the recorder ended by itself).
  void upload(std::vector<Chunk> chunks, bool stopped = true) {
    run->id = id;
    run->folder = m.folder(id);
    {
      std::lock_guard lock(m.meetings->active_mutex);
      m.meetings->active = Active{id, run->stop};
    }
    m.meetings->begin_run(run);
    m.meetings->publish(Change::started("Standup", false));
    if (stopped) m.meetings->stop();
    auto [tx, rx] = voice::channel<Chunk>();
    for (auto& c : chunks) tx.send(std::move(c));
    tx.close();
    upload_all(*m.meetings, client(), run, std::move(rx));
  }
  api::Client client() {
    api::Client c(m.server.url(), "token-1");
    api::TimeLimits limits;
    limits.ordinary = 10s;
    limits.transfer = 10s;
    c.set_time_limits(limits);
    return c;
  }
};

TEST_F(Uploading, EveryPartGoesOutAsAFormAndTheNotesAreAskedForOnce) {
  upload({speech(0.0), speech(61.2346)}, /*stopped=*/true);

  auto sent = m.server.received(kAudio);
  ASSERT_EQ(sent.size(), 2u);
  const auto& form = sent[1].parts;
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[0].name, "audio");
  EXPECT_EQ(form[0].filename, "mic.wav");
  EXPECT_EQ(form[0].content_type, "audio/wav");
  auto wav = wav::encode(std::vector<std::int16_t>(16000, 2000), 16000);
  EXPECT_EQ(form[0].data, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(form[1].name, "source");
  EXPECT_EQ(form[1].data, "mic");
  EXPECT_EQ(form[2].name, "offset_s");
  EXPECT_EQ(form[2].data, "61.2");
  EXPECT_EQ(sent[0].parts[2].data, "0.0");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");

  auto finish = m.server.received(kFinish);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].json(), Json::object());

  EXPECT_FALSE(std::filesystem::exists(m.folder(id)));
  EXPECT_EQ(m.notifications(),
            std::vector<std::string>{"Meeting notes " + std::string(kSavedText)});
  EXPECT_EQ(m.holds(), std::vector<bool>{false});
  auto state = m.meetings->state();
  EXPECT_FALSE(state.active);
  EXPECT_FALSE(state.saving);
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(state.title, "Standup");
  EXPECT_FALSE(m.meetings->busy());

  // The page and the tray heard: started, ended (saving), saved.
  auto events = m.app.emitted("meeting-state");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["active"], true);
  EXPECT_EQ(events[1].payload["saving"], true);
  EXPECT_EQ(events[2].payload["saving"], false);
  // The fake server posts the notes as a brief, which the brief poller brings to the page.
  auto notices = client().get_json("/notifications?since=2000-01-01T00:00:00.000000Z");
  ASSERT_TRUE(notices);
  bool notes = false;
  for (const auto& n : *notices) notes = notes || n.value("title", "") == "Meeting notes: Standup";
  EXPECT_TRUE(notes) << notices->dump();
  std::lock_guard lock(m.app.mutex);
  EXPECT_EQ(m.app.tray_texts["meeting"], "Take meeting notes");
  EXPECT_EQ(m.app.tray_tooltip, "Kelo");
}

TEST_F(Uploading, APartThatKeepsFailingWaitsOneThreeNineSecondsAndStaysOnDisk) {
  m.server.set("POST", kAudio, Reply::json(Json{{"detail", "Busy."}}, 503));
  upload({speech(60.0)});

  // Three attempts while recording, three more in the later pass.
  EXPECT_EQ(m.server.received(kAudio).size(), 6u);
  std::vector<Clock::Duration> waits = {1s, 3s, 9s, 1s, 3s, 9s};
  EXPECT_EQ(m.clock.sleeps(), waits);
  const auto kept = m.folder(id) / "mic_60000.wav";
  ASSERT_TRUE(std::filesystem::exists(kept));
  auto wav = wav::encode(std::vector<std::int16_t>(16000, 2000), 16000);
  EXPECT_EQ(testing::read_file(kept), std::string(wav.begin(), wav.end()));

  const std::string text =
      "1 part(s) of the recording couldn't be uploaded; they're kept on this computer.";
  EXPECT_EQ(m.notifications(), std::vector<std::string>{"Meeting notes " + text});
  EXPECT_EQ(m.meetings->state().error, text);
  EXPECT_EQ(m.server.received(kFinish).size(), 1u);
}

TEST_F(Uploading, TheLaterPassSendsWhatWasKeptAndCleansUp) {
  for (int i = 0; i < 3; ++i) m.server.queue("POST", kAudio, Reply::text("down", 502));
  upload({speech(60.0)});

  EXPECT_EQ(m.server.received(kAudio).size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(m.folder(id)));
  EXPECT_EQ(m.notifications(),
            std::vector<std::string>{"Meeting notes " + std::string(kSavedText)});
  EXPECT_EQ(m.meetings->state().error, std::nullopt);
}

TEST_F(Uploading, RefusedPartsAreDroppedAtOnceAndCounted) {
  for (int status : {409, 413, 422}) {
    MeetingApp fresh;
    const std::string fresh_id = open_meeting(fresh);
    const std::string audio = "/meetings/" + fresh_id + "/audio";
    fresh.server.set("POST", audio, Reply::json(Json{{"detail", "No."}}, status));
    auto r = std::make_shared<meeting::Run>();
    r->id = fresh_id;
    r->folder = fresh.folder(fresh_id);
    fresh.meetings->begin_run(r);
    auto [tx, rx] = voice::channel<Chunk>();
    tx.send(speech(0.0));
    tx.send(speech(60.0));
    tx.close();
    api::Client c(fresh.server.url(), "token-1");
    upload_all(*fresh.meetings, c, r, std::move(rx));

    EXPECT_EQ(fresh.server.received(audio).size(), 2u) << status;
    EXPECT_TRUE(fresh.clock.sleeps().empty()) << status;
    EXPECT_FALSE(std::filesystem::exists(fresh.folder(fresh_id))) << status;
    EXPECT_EQ(fresh.meetings->state().error, "2 part(s) of the recording were lost.") << status;
  }
}

TEST_F(Uploading, AFailedFinishAndTheKeptPartsAreBothSaid) {
  m.server.set("POST", kAudio, Reply::text("down", 500));
  m.server.set("POST", kFinish, Reply::json(Json{{"detail", "Notes are switched off."}}, 400));
  upload({speech(0.0)});

  const std::string text =
      "Couldn't ask Kelo for the notes: Notes are switched off. 1 part(s) of the recording "
      "couldn't be uploaded; they're kept on this computer.";
  EXPECT_EQ(m.meetings->state().error, text);
  EXPECT_EQ(m.notifications(), std::vector<std::string>{"Meeting notes " + text});
  EXPECT_TRUE(std::filesystem::exists(m.folder(id) / "mic_0.wav"));
}

// The recorder's raw file of a part goes once the part was sent or kept as a WAV file.
TEST_F(Uploading, ThePartsRawFileGoesOnceThePartIsSentOrKept) {
  ASSERT_TRUE(private_meeting_folder(m.folder(id)));
  std::vector<Chunk> chunks = {speech(0.0), speech(60.0)};
  for (auto& c : chunks) {
    c.journal = m.folder(id) / journal_file_name(c.source, c.offset_s);
    ASSERT_TRUE(append_samples(c.journal, c.samples));
  }
  // The first part fails three times while recording, the second goes out, and the first fails
  // three times more in the later pass.
  for (int i = 0; i < 3; ++i) m.server.queue("POST", kAudio, Reply::text("down", 503));
  m.server.queue("POST", kAudio, Reply::json(Json::object()));
  for (int i = 0; i < 3; ++i) m.server.queue("POST", kAudio, Reply::text("down", 503));
  upload(std::move(chunks));

  EXPECT_EQ(m.server.received(kAudio).size(), 7u);
  EXPECT_TRUE(std::filesystem::exists(m.folder(id) / "mic_0.wav"));
  EXPECT_FALSE(std::filesystem::exists(m.folder(id) / "mic_0.pcm"));
  EXPECT_FALSE(std::filesystem::exists(m.folder(id) / "mic_60000.pcm"));
}

// What an earlier run left (a crash's raw file, a kept WAV file, notes never asked for) is sent
// at the next start signed in to the same server, and the person hears of it once.
TEST_F(Uploading, TheNextStartSendsWhatEarlierRunsKeptToTheirOwnServer) {
  const std::string other = open_meeting(m);
  const auto samples = std::vector<std::int16_t>(16000, 1500);
  ASSERT_TRUE(write_meeting_file(m.folder(id), MeetingFile{id, m.server.url()}));
  ASSERT_TRUE(append_samples(m.folder(id) / "mic_61000.pcm", samples));
  ASSERT_TRUE(keep_on_disk(m.folder(id), "mic", 0.0, wav::encode(samples, 16000)));
  ASSERT_TRUE(write_meeting_file(m.folder(other), MeetingFile{other, m.server.url()}));
  // Another server's meeting, and a folder that does not say whose it is, stay as they are.
  ASSERT_TRUE(
      write_meeting_file(m.folder("elsewhere"), MeetingFile{"elsewhere", "https://x.test"}));
  ASSERT_TRUE(keep_on_disk(m.folder("elsewhere"), "mic", 0.0, wav::encode(samples, 16000)));
  ASSERT_TRUE(keep_on_disk(m.folder("unnamed"), "mic", 0.0, wav::encode(samples, 16000)));

  resume_kept(*m.meetings, {});

  auto sent = m.server.received(kAudio);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].parts[2].data, "0.0");
  EXPECT_EQ(sent[1].parts[2].data, "61.0");
  auto wav = wav::encode(samples, 16000);
  EXPECT_EQ(sent[1].parts[0].data, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(m.server.received(kFinish).size(), 1u);
  EXPECT_EQ(m.server.received("/meetings/" + other + "/finish").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(m.folder(id)));
  EXPECT_FALSE(std::filesystem::exists(m.folder(other)));
  EXPECT_TRUE(std::filesystem::exists(m.folder("elsewhere") / "mic_0.wav"));
  EXPECT_TRUE(std::filesystem::exists(m.folder("unnamed") / "mic_0.wav"));
  EXPECT_EQ(m.notifications(),
            std::vector<std::string>{"Meeting notes Kelo sent 2 meetings recorded earlier; their "
                                     "notes will appear in a minute or two."});
}

TEST_F(Uploading, AMeetingTheNextStartCannotSendWaitsForTheOneAfter) {
  const auto samples = std::vector<std::int16_t>(16000, 1500);
  ASSERT_TRUE(write_meeting_file(m.folder(id), MeetingFile{id, m.server.url()}));
  ASSERT_TRUE(append_samples(m.folder(id) / "mic_0.pcm", samples));
  ASSERT_TRUE(append_samples(m.folder(id) / "mic_60000.pcm", samples));
  m.server.set("POST", kAudio, Reply::text("down", 503));

  resume_kept(*m.meetings, {});

  // Three tries of the first part; the second is not tried while the server refuses parts.
  EXPECT_EQ(m.server.received(kAudio).size(), 3u);
  EXPECT_TRUE(m.server.received(kFinish).empty());
  EXPECT_TRUE(std::filesystem::exists(m.folder(id) / "mic_0.pcm"));
  EXPECT_TRUE(std::filesystem::exists(m.folder(id) / "mic_60000.pcm"));
  EXPECT_TRUE(read_meeting_file(m.folder(id)));
  EXPECT_EQ(m.notifications(),
            std::vector<std::string>{
                "Meeting notes 1 meeting(s) recorded earlier couldn't be sent yet; they're kept "
                "on this computer and Kelo will try again at its next start."});

  // Signed in elsewhere, nothing is tried.
  m.server.set("POST", kAudio, Reply::json(Json::object()));
  m.state->session.set(auth::Session{"https://other.test", "token-2"});
  resume_kept(*m.meetings, {});
  EXPECT_EQ(m.server.received(kAudio).size(), 3u);
}

TEST_F(Uploading, AnEndedSessionKeepsThePartAndDoesNotSignOut) {
  m.server.set("POST", kAudio, Reply::json(Json{{"detail", "Expired."}}, 401));
  upload({speech(5.0)});

  EXPECT_EQ(m.server.received(kAudio).size(), 2u);  // once while recording, once at the end
  EXPECT_TRUE(std::filesystem::exists(m.folder(id) / "mic_5000.wav"));
  EXPECT_TRUE(m.state->session.get().has_value());
  EXPECT_TRUE(m.app.emitted("session-expired").empty());
}

TEST_F(Uploading, APartThatCannotBeKeptIsCountedAsLost) {
  m.server.set("POST", kAudio, Reply::text("down", 503));
  testing::write_file(m.dir / "blocker", "x");
  run->folder = m.dir / "blocker" / "meetings" / id;
  // `upload` sets the folder; do the same steps by hand with the blocked one.
  {
    std::lock_guard lock(m.meetings->active_mutex);
    m.meetings->active = Active{id, run->stop};
  }
  run->id = id;
  m.meetings->begin_run(run);
  auto [tx, rx] = voice::channel<Chunk>();
  tx.send(speech(0.0));
  tx.close();
  upload_all(*m.meetings, client(), run, std::move(rx));

  EXPECT_EQ(m.meetings->state().error, "1 part(s) of the recording were lost.");
}

TEST_F(Uploading, TheRecorderEndingByItselfEndsTheRecordingAndSaysTheMicrophoneWasLost) {
  run->mic_lost->store(true);
  upload({speech(0.0)}, /*stopped=*/false);

  EXPECT_FALSE(m.meetings->is_active());
  auto events = m.app.emitted("meeting-state");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].payload["saving"], true);
  EXPECT_EQ(m.meetings->state().error, std::string(kMicrophoneLost));
  EXPECT_EQ(m.server.received(kAudio).size(), 1u);  // what was recorded is kept
}

TEST_F(Uploading, QuittingDuringAnUploadKeepsThePartsOnDiskAndEndsAtOnce) {
  Reply slow = Reply::json(Json{{"ok", true}});
  slow.delay = 20s;
  m.server.set("POST", kAudio, slow);
  run->id = id;
  run->folder = m.folder(id);
  m.meetings->begin_run(run);
  auto [tx, rx] = voice::channel<Chunk>();
  tx.send(speech(0.0));
  tx.send(speech(60.0));
  std::thread uploader(
      [&, rx = std::move(rx)]() mutable { upload_all(*m.meetings, client(), run, std::move(rx)); });
  ASSERT_TRUE(m.server.wait_for(kAudio, 1, 10s));
  tx.close();

  auto before = std::chrono::steady_clock::now();
  m.meetings->shut_down();
  uploader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(std::filesystem::exists(m.folder(id) / "mic_0.wav"));
  EXPECT_TRUE(std::filesystem::exists(m.folder(id) / "mic_60000.wav"));
  EXPECT_TRUE(m.server.received(kFinish).empty());
  EXPECT_TRUE(m.notifications().empty());
}

}  // namespace
}  // namespace kelo::meeting
