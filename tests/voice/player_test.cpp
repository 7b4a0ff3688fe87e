#include "voice/player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "sound_server.h"
#include "temp_dir.h"
#include "tools/audio_tools.h"

namespace kelo::player {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;

class Playing : public testing::SoundServerTest {
 protected:
  // Spoken words as the server sends them: an MP3.
  std::vector<std::uint8_t> speech_mp3() {
    auto wav = testing::speak(dir_.path(), "reply", "Here is your reply.");
    return testing::read_bytes(testing::to_mp3(dir_.path(), wav));
  }
  // A steady tone of `seconds`, as an MP3.
  std::vector<std::uint8_t> tone_mp3(int seconds) {
    auto wav = dir_ / ("tone" + std::to_string(seconds) + ".wav");
    testing::sox(dir_.path(), {"-n", "-r", "22050", "-c", "1", "-b", "16", wav.string(), "synth",
                               std::to_string(seconds), "sine", "440", "vol", "0.5"});
    return testing::read_bytes(testing::to_mp3(dir_.path(), wav));
  }
  static double audible_ms(const std::vector<std::uint8_t>& mp3) {
    auto d = decode(mp3);
    EXPECT_TRUE(d.ok());
    return testing::loud_ms(d->samples, d->rate);
  }
  // Lets the sound server render what may still be queued before the recorders stop (for the
  // cases where nothing should be heard).
  static void settle() { std::this_thread::sleep_for(300ms); }

  testing::TempDir dir_;
};

TEST_F(Playing, AReplyReachesTheChosenOutputOrTheDefault) {
  auto mp3 = speech_mp3();
  const double audible = audible_ms(mp3);
  ASSERT_GT(audible, 300.0);
  struct Case {
    const char* name;
    std::optional<std::string> output;
    bool on_headset;
  };
  for (const Case& c :
       {Case{"chosen", testing::kHeadset, true}, Case{"default", std::nullopt, false},
        Case{"gone: the default", "Kelo Unplugged Speakers", false}}) {
    SCOPED_TRACE(c.name);
    Player player;
    player.set_output(c.output);
    Recorder headset(testing::kHeadsetMonitor), speakers(testing::kSpeakersMonitor);
    int started = 0;
    auto played = player.play_reserved(mp3, player.reserve(), [&] { ++started; });
    ASSERT_TRUE(played.ok()) << played.error().sentence;
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(player.is_playing());
    (c.on_headset ? headset : speakers).wait_until_played();
    auto on_headset = testing::loud_ms(headset.stop(), Recorder::kRate);
    auto on_speakers = testing::loud_ms(speakers.stop(), Recorder::kRate);
    EXPECT_NEAR(c.on_headset ? on_headset : on_speakers, audible, audible * 0.2);
    EXPECT_EQ(c.on_headset ? on_speakers : on_headset, 0.0);
  }
}

TEST_F(Playing, AStoredNameFindsItsOutput) {
  struct Case {
    std::optional<std::string> name;
    const char* device;
  };
  for (const Case& c : {Case{testing::kHeadset, testing::kHeadset},
                        Case{std::string("3- ") + testing::kHeadset, testing::kHeadset},
                        Case{std::string("  ") + testing::kHeadset + "\t", testing::kHeadset},
                        Case{"Kelo Unplugged Speakers", testing::kSpeakers},
                        Case{"", testing::kSpeakers}, Case{std::nullopt, testing::kSpeakers}}) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    auto output = open_output(c.name);
    ASSERT_TRUE(output.ok()) << output.error().sentence;
    EXPECT_EQ((*output)->device(), c.device);
  }

  Player player;
  player.set_output("   ");
  EXPECT_EQ(player.output(), std::nullopt);
  player.set_output(" Headset ");
  EXPECT_EQ(player.output(), " Headset ");
  player.set_output(std::nullopt);
  EXPECT_EQ(player.output(), std::nullopt);
}

TEST_F(Playing, AStopBetweenReservingAndPlayingPlaysNothing) {
  auto mp3 = speech_mp3();
  Player player;
  Player same = player;  // copies share reservations
  auto number = player.reserve();
  same.stop();
  Recorder speakers(testing::kSpeakersMonitor);
  bool started = false;
  auto played = player.play_reserved(mp3, number, [&] { started = true; });
  EXPECT_TRUE(played.ok());
  EXPECT_FALSE(started);
  settle();
  EXPECT_EQ(testing::loud_ms(speakers.stop(), Recorder::kRate), 0.0);
}

TEST_F(Playing, OfTwoReservationsOnlyTheLaterPlays) {
  auto mp3 = speech_mp3();
  const double audible = audible_ms(mp3);
  Player player;
  Recorder speakers(testing::kSpeakersMonitor);
  auto earlier = player.reserve();
  auto later = player.reserve();
  std::atomic<int> earlier_started{0}, later_started{0};
  std::thread first(
      [&] { EXPECT_TRUE(player.play_reserved(mp3, earlier, [&] { ++earlier_started; }).ok()); });
  std::thread second(
      [&] { EXPECT_TRUE(player.play_reserved(mp3, later, [&] { ++later_started; }).ok()); });
  first.join();
  second.join();
  speakers.wait_until_played();
  EXPECT_EQ(earlier_started, 0);
  EXPECT_EQ(later_started, 1);
  EXPECT_NEAR(testing::loud_ms(speakers.stop(), Recorder::kRate), audible, audible * 0.2);
}

TEST_F(Playing, StopEndsAPlaybackAtOnce) {
  auto mp3 = tone_mp3(20);
  Player player;
  Recorder speakers(testing::kSpeakersMonitor);
  std::promise<void> began;
  auto number = player.reserve();
  auto playing = std::async(std::launch::async, [&] {
    return player.play_reserved(mp3, number, [&] { began.set_value(); });
  });
  ASSERT_EQ(began.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(player.is_playing());
  std::this_thread::sleep_for(300ms);
  player.stop();
  auto result = playing.get();
  EXPECT_TRUE(result.ok());
  EXPECT_FALSE(player.is_playing());
  speakers.wait_until_played();
  // A fraction of the 20 s tone was heard, not all of it.
  auto heard = testing::loud_ms(speakers.stop(), Recorder::kRate);
  EXPECT_GT(heard, 0.0);
  EXPECT_LT(heard, 5000.0);
  // The stop voided the number too: the same playback cannot be started again.
  bool again = false;
  EXPECT_TRUE(player.play_reserved(mp3, number, [&] { again = true; }).ok());
  EXPECT_FALSE(again);
}

TEST_F(Playing, PauseHoldsThePlaybackUntilResumed) {
  auto mp3 = tone_mp3(2);
  Player player;
  EXPECT_FALSE(player.pause_current());  // nothing plays
  Recorder speakers(testing::kSpeakersMonitor);
  std::promise<void> began;
  auto number = player.reserve();
  auto playing = std::async(std::launch::async, [&] {
    return player.play_reserved(mp3, number, [&] { began.set_value(); });
  });
  ASSERT_EQ(began.get_future().wait_for(20s), std::future_status::ready);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(player.pause_current());
  EXPECT_FALSE(player.pause_current());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(player.is_playing());
  EXPECT_TRUE(player.resume_current());
  EXPECT_FALSE(player.resume_current());
  EXPECT_TRUE(playing.get().ok());
  speakers.wait_until_played();

  // The whole tone was heard, with a silent gap where it was paused.
  auto recorded = speakers.stop();
  EXPECT_NEAR(testing::loud_ms(recorded, Recorder::kRate), 2000.0, 300.0);
  const std::size_t window = Recorder::kRate / 100;
  int longest_gap = 0, gap = 0;
  bool heard_any = false;
  for (std::size_t at = 0; at + window <= recorded.size(); at += window) {
    bool loud =
        testing::loud_ms(std::span<const float>(recorded).subspan(at, window), Recorder::kRate) > 0;
    if (loud) {
      if (heard_any) longest_gap = std::max(longest_gap, gap);
      heard_any = true;
      gap = 0;
    } else {
      ++gap;
    }
  }
  EXPECT_GE(longest_gap * 10, 500);
}

TEST_F(Playing, AChimePlaysToItsEndDespiteAStop) {
  Player player;
  Recorder speakers(testing::kSpeakersMonitor);
  player.chime();
  player.stop();
  player.stop_current();
  speakers.wait_until_played();
  auto recorded = speakers.stop();
  // 90 ms at 660 Hz and 120 ms at 990 Hz. A chime cut by the stop would be a few ms of the
  // first tone only; the test sound server sometimes renders the last block or two late, so
  // the bounds leave room for that.
  EXPECT_NEAR(testing::loud_ms(recorded, Recorder::kRate), 210.0, 40.0);
  EXPECT_GT(testing::tone_hz(recorded, Recorder::kRate), 780.0);  // both tones were heard
}

TEST(PlayingWithoutServer, SaysThereIsNoAudioOutput) {
  testing::TempDir dir;
  auto wav = testing::speak(dir.path(), "reply", "Hello.");
  auto bytes = testing::read_bytes(wav);
  const char* before = std::getenv("PULSE_SERVER");
  std::string saved = before != nullptr ? before : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/kelo-no-sound-server", 1);

  Player player;
  auto played = player.play_reserved(bytes, player.reserve(), [] { ADD_FAILURE() << "started"; });
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error().sentence.rfind("No audio output: ", 0), 0u) << played.error().sentence;
  EXPECT_GT(played.error().sentence.size(), std::string("No audio output: ").size());
  player.chime();  // silently nothing

  if (before != nullptr)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace kelo::player
