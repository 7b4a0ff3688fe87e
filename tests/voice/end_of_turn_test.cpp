#include "voice/end_of_turn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kelo::voice {
namespace {

// A frame of 512 samples whose loudness is exactly `level`.
std::vector<std::int16_t> frame_at(std::int16_t level) {
  return std::vector<std::int16_t>(512, level);
}

TEST(Loudness, IsTheRootMeanSquareInRawUnits) {
  EXPECT_EQ(loudness({}), 0.0f);
  EXPECT_EQ(loudness(frame_at(5000)), 5000.0f);
  EXPECT_EQ(loudness(frame_at(-32768)), 32768.0f);
  std::vector<std::int16_t> mixed{3, -4};
  EXPECT_FLOAT_EQ(loudness(mixed), std::sqrt(12.5f));
}

TEST(EndOfTurn, GivesUpWhenNobodySpeaks) {
  for (std::uint32_t limit : {kNoSpeechMs, kFollowUpNoSpeechMs}) {
    SCOPED_TRACE(limit);
    EndOfTurn eot(limit);
    const auto silent = frame_at(0);
    // 157 frames of 32 ms reach 5000 ms (156 give 4992); 375 reach 12000.
    const int last = limit == kNoSpeechMs ? 157 : 375;
    for (int i = 1; i < last; ++i) ASSERT_EQ(eot.step(silent), TurnStep::Waiting) << i;
    EXPECT_EQ(eot.step(silent), TurnStep::NoSpeech);
    EXPECT_EQ(eot.noise_floor(), 0.0f);
    EXPECT_FALSE(eot.started());
  }
}

TEST(EndOfTurn, WaitsLongerAfterLongerSpeech) {
  struct Case {
    const char* name;
    int loud_frames;
    int ending_silent_frame;  // the silent frame that ends the turn
  };
  for (const Case& c : {
           // 9 × 32 = 288 ms spoken: the shortest hang, 1600 ms = 50 frames.
           Case{"short", 10, 50},
           // 93 × 32 = 2976 ms: hang 1600 + 900 × 1476 / 4500 = 1895.2 ms, reached at 1920.
           Case{"middle", 94, 60},
           // 199 × 32 = 6368 ms: the longest hang, 2500 ms, reached at 2528.
           Case{"long", 200, 79},
       }) {
    SCOPED_TRACE(c.name);
    EndOfTurn eot;
    for (int i = 0; i < c.loud_frames; ++i) ASSERT_EQ(eot.step(frame_at(5000)), TurnStep::Speaking);
    // The frame that started speech does not count as spoken time.
    EXPECT_EQ(eot.speech_ms(), 32.0f * static_cast<float>(c.loud_frames - 1));
    const auto silent = frame_at(0);
    for (int i = 1; i < c.ending_silent_frame; ++i) {
      ASSERT_EQ(eot.step(silent), TurnStep::Speaking) << "silent frame " << i;
      ASSERT_EQ(eot.speech_ms() - eot.silence_ms(), 32.0f * static_cast<float>(c.loud_frames - 1));
    }
    EXPECT_EQ(eot.step(silent), TurnStep::Ended);
  }
}

TEST(EndOfTurn, CutsATurnAtTwoMinutesEvenMidSentence) {
  EndOfTurn eot;
  const auto loud = frame_at(8000);
  for (int i = 1; i < 3750; ++i) ASSERT_EQ(eot.step(loud), TurnStep::Speaking) << i;
  EXPECT_EQ(eot.step(loud), TurnStep::LengthCap);
}

TEST(EndOfTurn, StartsAgainstTheFloorSeenSoFar) {
  EndOfTurn eot;
  // Before the floor has fallen the threshold is 1500 × 2.5 = 3750: 2000 is not speech yet.
  EXPECT_EQ(eot.step(frame_at(2000)), TurnStep::Waiting);
  EXPECT_FALSE(eot.started());
  EXPECT_EQ(eot.noise_floor(), 1500.0f);
  // A quiet frame lowers the floor to 100; the threshold is then its floor of 400.
  EXPECT_EQ(eot.step(frame_at(100)), TurnStep::Waiting);
  EXPECT_EQ(eot.noise_floor(), 100.0f);
  EXPECT_EQ(eot.step(frame_at(2000)), TurnStep::Speaking);
  EXPECT_TRUE(eot.started());
  EXPECT_EQ(eot.speech_ms(), 0.0f);
  // A louder frame never raises the floor.
  eot.step(frame_at(9000));
  EXPECT_EQ(eot.noise_floor(), 100.0f);
  // Exactly at the threshold is not loud: 400 with a floor of 100 counts as silence.
  eot.step(frame_at(400));
  EXPECT_EQ(eot.silence_ms(), 32.0f);
}

TEST(EndOfTurn, ASeedSliceShorterThanAFrameCountsItsOwnLength) {
  EndOfTurn eot;
  std::vector<std::int16_t> slice(160, 0);  // 10 ms
  eot.step(slice);
  EXPECT_FLOAT_EQ(eot.elapsed_ms(), 10.0f);
  eot.step({});
  EXPECT_FLOAT_EQ(eot.elapsed_ms(), 10.0f);
}

TEST(LevelTrigger, FiresOnEverySixteenthLoudFrameInARow) {
  LevelTrigger trigger;
  const auto loud = frame_at(6000);
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(trigger.check(loud));
  EXPECT_FALSE(trigger.check(frame_at(0)));  // one quiet frame starts the run again
  EXPECT_EQ(trigger.count(), 0u);

  std::vector<int> fired;
  for (int i = 1; i <= 40; ++i) {
    if (trigger.check(loud)) fired.push_back(i);
  }
  EXPECT_EQ(fired, (std::vector<int>{16, 32}));

  trigger.reset();
  EXPECT_EQ(trigger.count(), 0u);
  EXPECT_EQ(trigger.floor(), 1500.0f);
}

TEST(LevelTrigger, SteadyNoiseStopsFiringAsTheFloorCreepsUp) {
  LevelTrigger trigger;
  for (int i = 0; i < 5; ++i) trigger.check(frame_at(100));
  EXPECT_EQ(trigger.floor(), 100.0f);

  // Noise at 1000 is loud against a threshold of 400 at first.
  std::vector<int> fired;
  for (int i = 1; i <= 400; ++i) {
    if (trigger.check(frame_at(1000))) fired.push_back(i);
  }
  ASSERT_FALSE(fired.empty());
  EXPECT_EQ(fired.front(), 16);
  // The floor rises by 0.2 % of the gap per frame; once 2.5 × floor passes 1000 (about frame
  // 203) the noise is quiet and the trigger falls silent.
  EXPECT_LT(fired.back(), 204);
  EXPECT_GT(fired.back(), 180);
  EXPECT_GT(trigger.floor() * 2.5f, 1000.0f);
}

TEST(PreRoll, KeepsTheLastTwelveFrames) {
  PreRoll pre;
  for (int i = 1; i <= 20; ++i) pre.push(frame_at(static_cast<std::int16_t>(i)));
  EXPECT_EQ(pre.size(), 12u);
  auto joined = pre.take();
  ASSERT_EQ(joined.size(), 12u * 512u);
  EXPECT_EQ(joined.front(), 9);
  EXPECT_EQ(joined[511], 9);
  EXPECT_EQ(joined[512], 10);
  EXPECT_EQ(joined.back(), 20);
  EXPECT_EQ(pre.size(), 0u);
  EXPECT_TRUE(pre.take().empty());
}

}  // namespace
}  // namespace kelo::voice
