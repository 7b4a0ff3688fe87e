#include "voice/wav.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tools/audio_tools.h"
#include "voice/player.h"

namespace kelo {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string text_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

TEST(Wav, HeaderDescribes16BitMonoPcm) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
  };
  for (const Case& c : {Case{0, 16000}, Case{1, 16000}, Case{16000, 16000}, Case{3, 44100}}) {
    SCOPED_TRACE(c.samples);
    auto bytes = wav::encode(std::vector<std::int16_t>(c.samples, 0), c.rate);
    ASSERT_EQ(bytes.size(), 44 + 2 * c.samples);
    EXPECT_EQ(text_at(bytes, 0), "RIFF");
    EXPECT_EQ(u32_at(bytes, 4), 36 + 2 * c.samples);
    EXPECT_EQ(text_at(bytes, 8), "WAVE");
    EXPECT_EQ(text_at(bytes, 12), "fmt ");
    EXPECT_EQ(u32_at(bytes, 16), 16u);
    EXPECT_EQ(u16_at(bytes, 20), 1);  // integer PCM
    EXPECT_EQ(u16_at(bytes, 22), 1);  // mono
    EXPECT_EQ(u32_at(bytes, 24), c.rate);
    EXPECT_EQ(u32_at(bytes, 28), c.rate * 2);
    EXPECT_EQ(u16_at(bytes, 32), 2);
    EXPECT_EQ(u16_at(bytes, 34), 16);
    EXPECT_EQ(text_at(bytes, 36), "data");
    EXPECT_EQ(u32_at(bytes, 40), 2 * c.samples);
  }
  auto second = wav::encode(std::vector<std::int16_t>(16000, 0), 16000);
  EXPECT_EQ(second.size(), 32044u);
  EXPECT_EQ(u32_at(second, 4), 32036u);
  EXPECT_EQ(u32_at(second, 40), 32000u);
}

TEST(Wav, SamplesAreLittleEndianAndReadBackExactly) {
  std::vector<std::int16_t> samples{0, 1, -1, 32767, -32768, 0x1234};
  auto bytes = wav::encode(samples, 16000);
  EXPECT_EQ(bytes[44 + 2], 0x01);
  EXPECT_EQ(bytes[44 + 3], 0x00);
  EXPECT_EQ(bytes[44 + 4], 0xff);
  EXPECT_EQ(bytes[44 + 5], 0xff);
  EXPECT_EQ(bytes[44 + 10], 0x34);
  EXPECT_EQ(bytes[44 + 11], 0x12);

  // Another reader (the decoder the player uses) understands the file as written.
  auto decoded = player::decode(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().sentence;
  EXPECT_EQ(decoded->rate, 16000);
  EXPECT_EQ(decoded->channels, 1);
  ASSERT_EQ(decoded->samples.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(decoded->samples[i], static_cast<float>(samples[i]) / 32768.0f) << i;
}

TEST(Decode, ReadsAnMp3ToItsEnd) {
  testing::TempDir dir;
  auto wav_path =
      testing::speak(dir.path(), "speech", "Good morning. Here is what happened today.");
  auto mp3 = testing::read_bytes(testing::to_mp3(dir.path(), wav_path));
  auto reference = player::decode(testing::read_bytes(wav_path));
  ASSERT_TRUE(reference.ok());

  auto decoded = player::decode(mp3);
  ASSERT_TRUE(decoded.ok()) << decoded.error().sentence;
  EXPECT_EQ(decoded->rate, reference->rate);
  EXPECT_EQ(decoded->channels, 1);
  // All of the speech comes out (the encoder adds at most a few frames of padding).
  double expected_s = static_cast<double>(reference->frames()) / reference->rate;
  double got_s = static_cast<double>(decoded->frames()) / decoded->rate;
  EXPECT_GT(got_s, expected_s - 0.01);
  EXPECT_LT(got_s, expected_s + 0.2);
}

TEST(Decode, RefusesWhatIsNotAudio) {
  for (std::string junk : {std::string(), std::string("not audio at all"),
                           std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::string(5000, '\x07')}) {
    SCOPED_TRACE(junk.size());
    std::vector<std::uint8_t> bytes(junk.begin(), junk.end());
    auto decoded = player::decode(bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_FALSE(decoded.error().sentence.empty());

    // The player says so in the user's words, before it looks for an output.
    player::Player p;
    auto played = p.play_reserved(bytes, p.reserve(), [] { ADD_FAILURE() << "started"; });
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error().sentence, "Couldn't decode audio: " + decoded.error().sentence);
    EXPECT_FALSE(p.is_playing());
  }
}

}  // namespace
}  // namespace kelo
