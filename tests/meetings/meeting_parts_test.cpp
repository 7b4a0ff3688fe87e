// The pure parts of meeting notes: cutting parts, the hand-over test, part file names and the
// kept files on disk, and the sentence the user reads at the end.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

#include "meetings/meeting.h"
#include "meetings/meeting_upload.h"
#include "support/temp_dir.h"
#include "voice/wav.h"

namespace kelo::meeting {
namespace {

std::vector<std::int16_t> block(std::size_t n, std::int16_t value = 1000) {
  return std::vector<std::int16_t>(n, value);
}

TEST(MeetingParts, APartClosesAfterSixtySecondsOfArrivalOrAMinuteOfSamples) {
  Limits limits;
  Pending p("mic");
  EXPECT_FALSE(p.push(block(512), 10.0, limits));
  EXPECT_EQ(p.start(), 10.0);
  EXPECT_FALSE(p.push(block(512), 69.99, limits));
  auto by_time = p.push(block(512), 70.0, limits);
  ASSERT_TRUE(by_time);
  EXPECT_EQ(by_time->offset_s, 10.0);
  EXPECT_EQ(by_time->source, "mic");
  EXPECT_EQ(by_time->samples.size(), 1536u);
  EXPECT_FALSE(p.start());  // the source is empty again

  // Audio that arrives faster than real time closes the part by its length.
  std::optional<Chunk> by_size;
  std::size_t blocks = 0;
  while (!by_size) {
    by_size = p.push(block(512), 80.0, limits);
    ++blocks;
  }
  EXPECT_EQ(blocks, 1875u);  // 960000 / 512
  EXPECT_EQ(by_size->samples.size(), 960000u);
  EXPECT_EQ(by_size->offset_s, 80.0);

  EXPECT_FALSE(p.take());
  p.push(block(3), 90.0, limits);
  auto rest = p.take();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->samples.size(), 3u);
  EXPECT_EQ(rest->offset_s, 90.0);
}

// A part being recorded reaches the disk every few seconds and when it is taken, so a crash
// loses at most those seconds; the raw file reads back as the same audio.
TEST(MeetingParts, APartIsWrittenToDiskAsItIsRecorded) {
  testing::TempDir dir;
  const auto folder = dir / "data" / "meetings" / "m1";
  ASSERT_TRUE(private_meeting_folder(folder));
  Limits limits;
  Pending p("mic", folder);
  const auto file = folder / "mic_10000.pcm";
  std::vector<std::int16_t> all;
  auto push = [&](std::vector<std::int16_t> samples, double now) {
    all.insert(all.end(), samples.begin(), samples.end());
    return p.push(samples, now, limits);
  };
  EXPECT_FALSE(push({1, -2, 3}, 10.0));
  EXPECT_FALSE(push({-32768, 32767}, 14.9));
  EXPECT_FALSE(std::filesystem::exists(file));  // not yet five seconds
  EXPECT_FALSE(push({5}, 15.0));
  EXPECT_EQ(std::filesystem::file_size(file), 12u);
  EXPECT_EQ(testing::read_file(file),
            std::string("\x01\x00\xfe\xff\x03\x00\x00\x80\xff\x7f\x05\x00", 12));
  EXPECT_FALSE(push({6, 7}, 16.0));
  EXPECT_EQ(std::filesystem::file_size(file), 12u);

  auto chunk = p.take();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->journal, file);
  EXPECT_EQ(std::filesystem::file_size(file), 16u);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The raw file is a kept part of its own, read as the WAV file of the same samples, until a
  // WAV file of that part stands beside it.
  auto files = pending_files(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].raw);
  EXPECT_DOUBLE_EQ(files[0].offset_s, 10.0);
  EXPECT_EQ(kept_wav(files[0]), wav::encode(all, 16000));
  ASSERT_TRUE(keep_on_disk(folder, "mic", 10.0, wav::encode(all, 16000)));
  files = pending_files(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(files[0].raw);

  // A new part starts a new file.
  EXPECT_FALSE(p.push(block(2), 20.0, limits));
  ASSERT_TRUE(p.take());
  EXPECT_EQ(std::filesystem::file_size(folder / "mic_20000.pcm"), 4u);
}

TEST(MeetingParts, TheMeetingFileNamesTheMeetingAndItsServer) {
  testing::TempDir dir;
  const auto folder = dir / "data" / "meetings" / "m1";
  ASSERT_TRUE(write_meeting_file(folder, MeetingFile{"m1", "https://kelo.example"}));
  auto read = read_meeting_file(folder);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "m1");
  EXPECT_EQ(read->server_url, "https://kelo.example");
  for (const char* bad : {"", "{}", R"({"id":"m1"})", R"({"id":1,"server_url":"x"})", "[1]"}) {
    testing::write_file(folder / "meeting.json", bad);
    EXPECT_FALSE(read_meeting_file(folder)) << bad;
  }
  forget_meeting(folder);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(MeetingParts, OnlyPartsOfASecondOrMoreWithSomeSoundAreHandedOver) {
  Limits limits;
  struct Case {
    const char* what;
    std::vector<std::int16_t> samples;
    bool sent;
  };
  auto with = [](std::vector<std::int16_t> s, std::size_t at, std::int16_t v) {
    s[at] = v;
    return s;
  };
  const Case cases[] = {
      {"0.9 s of speech", block(14400), false},
      {"one sample short of a second", block(15999), false},
      {"a second of speech", block(16000), true},
      {"silence", block(16000, 0), false},
      {"room noise up to 600", with(with(block(32000, 599), 5, 600), 9, -600), false},
      {"one sample above 600", with(block(32000, 0), 31999, 601), true},
      {"one sample below -600", with(block(32000, 0), 0, -601), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worth_sending(Chunk{c.samples, "mic", 0.0, {}}, limits), c.sent) << c.what;
}

TEST(MeetingParts, FileNamesCarryTheOffsetInWholeMillisecondsAndTheFormOneDecimal) {
  EXPECT_EQ(part_file_name("mic", 60.0), "mic_60000.wav");
  EXPECT_EQ(part_file_name("mic", 61.2346), "mic_61235.wav");
  EXPECT_EQ(part_file_name("system", 0.0005), "system_1.wav");  // halves away from zero
  EXPECT_EQ(part_file_name("mic", -3.0), "mic_0.wav");
  EXPECT_EQ(part_file_name("mic", 1e30), "mic_18446744073709551615.wav");
  EXPECT_EQ(offset_text(61.2346), "61.2");
  EXPECT_EQ(offset_text(60.0), "60.0");
  EXPECT_EQ(offset_text(0.0), "0.0");
}

TEST(MeetingParts, MeetingIdsAreUsedOnlyWhenTheyArePlainNames) {
  EXPECT_TRUE(is_safe_id("3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e"));
  EXPECT_TRUE(is_safe_id("meeting_42"));
  for (const char* bad :
       {"", "..", "../x", "/etc", "a/b", "a b", "x?y", "%2e%2e", "a\\b", "caf\xc3\xa9"})
    EXPECT_FALSE(is_safe_id(bad)) << bad;
  EXPECT_FALSE(is_safe_id(std::string(129, 'a')));
}

TEST(MeetingParts, KeptPartsArePrivateAndWrittenWhole) {
  testing::TempDir dir;
  const auto folder = dir / "data" / "meetings" / "m1";
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 1, 2, 3};
  ASSERT_TRUE(keep_on_disk(folder, "mic", 60.0, wav));
  ASSERT_TRUE(keep_on_disk(folder, "mic", 61.2346, wav));

  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(folder.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "mic_60000.wav").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(folder / "mic_61235.wav"), std::string("RIFF\x01\x02\x03", 7));
  // Nothing but the two parts: no temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 2u);

  // A folder that cannot be made loses the part, and says so.
  testing::write_file(dir / "file", "x");
  EXPECT_FALSE(keep_on_disk(dir / "file" / "meetings" / "m2", "mic", 0.0, wav));
}

TEST(MeetingParts, OnlyKeptPartFilesAreTriedAgainInOffsetOrder) {
  testing::TempDir dir;
  for (const char* name : {"mic_61235.wav", "system_60000.wav", "mic_+5.wav", "notes.txt",
                           "mic_12a.wav", "speaker_100.wav", "mic.wav", "mic_.wav",
                           "mic_18446744073709551616.wav", ".mic_7.wav.tmp", "mic_60000.wav"})
    testing::write_file(dir / name, "x");
  std::filesystem::create_directory(dir / "mic_1.wav");  // a folder is not a part

  auto files = pending_files(dir.path());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].path.filename(), "mic_+5.wav");
  EXPECT_DOUBLE_EQ(files[0].offset_s, 0.005);
  EXPECT_DOUBLE_EQ(files[1].offset_s, 60.0);
  EXPECT_DOUBLE_EQ(files[2].offset_s, 60.0);
  EXPECT_EQ(files[3].path.filename(), "mic_61235.wav");
  EXPECT_EQ(files[3].source, "mic");
  EXPECT_DOUBLE_EQ(files[3].offset_s, 61.235);

  EXPECT_TRUE(pending_files(dir / "missing").empty());
}

TEST(MeetingParts, TheOutcomeNamesEveryLossAndEveryKeptPart) {
  struct Case {
    Outcome outcome;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{false, std::nullopt, 2, 0},
       "2 part(s) of the recording couldn't be uploaded; they're kept on this computer."},
      {{false, "Kelo couldn't be reached.", 2, 0},
       "Couldn't ask Kelo for the notes: Kelo couldn't be reached. 2 part(s) of the recording "
       "couldn't be uploaded; they're kept on this computer."},
      {{false, "Kelo couldn't be reached.", 0, 0},
       "Couldn't ask Kelo for the notes: Kelo couldn't be reached."},
      {{false, std::nullopt, 0, 1}, "1 part(s) of the recording were lost."},
      {{true, std::nullopt, 0, 0}, "The microphone was lost; recording stopped early."},
      {{true, std::nullopt, 1, 3},
       "The microphone was lost; recording stopped early. 1 part(s) of the recording couldn't "
       "be uploaded; they're kept on this computer. 3 part(s) of the recording were lost."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome.text(), c.text);
}

TEST(MeetingParts, TheStateIsWrittenWithItsKeysInOrderAndNullsBeforeTheFirstRecording) {
  EXPECT_EQ(json::dump(json::write(MeetingState{})),
            R"({"active":false,"saving":false,"title":null,"started_ms":null,)"
            R"("system_audio":false,"error":null})");
  auto started = json::read_text<Started>(R"({"id":"m1","title":"Standup","extra":1})");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->id, "m1");
  EXPECT_FALSE(json::read_text<Started>(R"({"id":"m1"})"));
  EXPECT_FALSE(json::read_text<Started>(R"({"id":7,"title":"x"})"));
}

}  // namespace
}  // namespace kelo::meeting
