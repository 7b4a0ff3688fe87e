// The wake phrase: choosing it from a name, and the detector on a fake speech runtime whose
// results are scripted per frame, so every rule of the word check can be driven exactly.
#include "voice/kws.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "support/temp_dir.h"
#include "wake_support.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using kws::Kws;
using kws::WakePhrase;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(WakePhraseTest, NameWordsKeepLettersAndInnerApostrophes) {
  using W = std::vector<kws::NameWord>;
  EXPECT_EQ(kws::name_words("Ana-Maria 2nd"), (W{{"AnaMaria", "anamaria"}, {"nd", "nd"}}));
  EXPECT_EQ(kws::name_words("'Zed'"), (W{{"Zed", "zed"}}));
  EXPECT_EQ(kws::name_words("O'Brien"), (W{{"O'Brien", "o'brien"}}));
  EXPECT_EQ(kws::name_words("  Ünal\tÇelik "), (W{{"Ünal", "ünal"}, {"Çelik", "çelik"}}));
  EXPECT_TRUE(kws::name_words(" 42 -- ").empty());
}

TEST(WakePhraseTest, ChooseFollowsTheNameAndTheVocabulary) {
  auto only = [](std::vector<std::string> words) {
    return [words](std::string_view w) {
      return std::find(words.begin(), words.end(), w) != words.end();
    };
  };
  struct Case {
    const char* name;
    kws::WordTest test;
    WakePhrase expected;
  };
  const Case cases[] = {
      {"Kelo", kws::any_word, {{"kelo"}, "Hey Kelo", std::nullopt}},
      {"Hey Kelo", kws::any_word, WakePhrase::fallback()},
      {"hey there", kws::any_word, WakePhrase::fallback()},
      {"   ", kws::any_word, WakePhrase::fallback()},
      {"2024", kws::any_word, WakePhrase::fallback()},
      {"Ada", kws::any_word, {{"ada"}, "Hey Ada", std::nullopt}},
      {"Ada  Lovelace",
       only({"ada", "lovelace"}),
       {{"ada", "lovelace"}, "Hey Ada Lovelace", std::nullopt}},
      {"Ada  Lovelace",
       only({"ada"}),
       {{"ada"},
        "Hey Ada",
        "“Ada Lovelace” isn't fully in the offline voice model's vocabulary, so say “Hey Ada” "
        "(or “Hey Kelo”)."}},
      {"Zork-9 Bot",
       only({"bot"}),
       {{"kelo"},
        "Hey Kelo",
        "“Zork-9 Bot” isn't in the offline voice model's vocabulary, so say “Hey Kelo”."}},
      {"kelo", only({}), WakePhrase::fallback()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WakePhrase::choose(c.name, c.test), c.expected);
  }
}

TEST(WakePhraseTest, VariantsAndThePhraseTest) {
  EXPECT_EQ(kws::phrase_variants({"kelo"}), (kws::Variants{{"kelo"}}));
  const auto variants = kws::phrase_variants({"ada", "lovelace"});
  EXPECT_EQ(variants, (kws::Variants{{"ada", "lovelace"}, {"kelo"}}));
  EXPECT_TRUE(kws::text_has_phrase("hey ada lovelace", variants));
  EXPECT_TRUE(kws::text_has_phrase("well hey kelo what", variants));
  EXPECT_FALSE(kws::text_has_phrase("hey ada", variants));
  EXPECT_FALSE(kws::text_has_phrase("hey", variants));
  // "hey ada" is inside this text: the detector's word check is what rejects such an utterance.
  EXPECT_TRUE(kws::text_has_phrase("ada hey ada", kws::phrase_variants({"ada"})));
  EXPECT_FALSE(kws::text_has_phrase("", variants));
}

// ---- the detector on the fake runtime ---------------------------------------------------------

// A word object of a result.
std::string word(const char* w, double start, double end, double conf = 0.95) {
  return fmt::format(R"({{"conf":{},"end":{},"start":{},"word":"{}"}})", conf, end, start, w);
}
std::string final_result(const std::vector<std::string>& words, const std::string& text) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : ",") + w;
  return fmt::format(R"(F {{"result":[{}],"text":"{}"}})", joined, text);
}
std::string partial_result(const std::vector<std::string>& words, const std::string& text) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : ",") + w;
  return fmt::format(R"(P {{"partial_result":[{}],"partial":"{}"}})", joined, text);
}

class KwsTest : public ::testing::Test {
 protected:
  // Installs the fake runtime with `script` (one line per frame) and loads a detector.
  std::unique_ptr<Kws> load(const std::string& name, const std::vector<std::string>& script,
                            const fs::path& library = testing::fake_runtime()) {
    std::string lines;
    for (const auto& l : script) lines += l + "\n";
    manifest_ =
        testing::install_voice_files(root(), library, "hey\nkelo\nada\n", {{"script.txt", lines}});
    auto loaded = Kws::load(root() / "runtime", root() / "model", name, manifest_);
    if (!loaded) ADD_FAILURE() << loaded.error().sentence;
    return loaded ? std::move(loaded).value() : nullptr;
  }
  fs::path root() const { return dir_ / "vosk"; }
  std::string calls() const { return read_file(root() / "model/calls.log"); }

  // Feeds `frames` frames numbered from `first` (sample value = frame number) and returns the
  // 0-based frame at which the phrase was detected, or -1.
  static int feed(Kws& kws, int frames, int first = 0) {
    for (int i = 0; i < frames; ++i) {
      std::vector<std::int16_t> frame(512, static_cast<std::int16_t>(first + i));
      if (kws.process(frame)) return i;
    }
    return -1;
  }

  TempDir dir_;
  assets::Manifest manifest_;
};

TEST_F(KwsTest, LoadSetsUpTheRecognizerAndFreesItInOrder) {
  auto kws = load("Ada Lovelace", {});
  ASSERT_TRUE(kws);
  // "lovelace" is not in the fake model's words: the phrase is shortened, with its note.
  EXPECT_EQ(kws->phrase().text, "Hey Ada");
  EXPECT_TRUE(kws->phrase().note.has_value());
  kws.reset();
  EXPECT_EQ(calls(),
            "model_new\nrecognizer_new 16000.0\nset_words 1\nset_partial_words 1\n"
            "recognizer_free\nmodel_free\n");
}

TEST_F(KwsTest, LoadFailuresAreSentences) {
  {
    SCOPED_TRACE("runtime changed after download");
    load("Kelo", {}).reset();
    fs::remove(root() / "runtime/libvosk.so");
    write_file(root() / "runtime/libvosk.so", "tampered");
    auto again = Kws::load(root() / "runtime", root() / "model", "Kelo", manifest_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sentence,
              "A speech engine library changed. Download voice files again before using it.");
  }
  {
    SCOPED_TRACE("no model");
    load("Kelo", {}).reset();
    fs::remove(root() / "model/words.txt");
    auto again = Kws::load(root() / "runtime", root() / "model", "Kelo", manifest_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sentence,
              "The speech model didn't load — try downloading the voice files again.");
  }
  {
    SCOPED_TRACE("no recognizer");
    load("Kelo", {}).reset();
    fs::remove(root() / "model/calls.log");
    write_file(root() / "model/no-recognizer", "");
    auto again = Kws::load(root() / "runtime", root() / "model", "Kelo", manifest_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sentence, "The wake-word recognizer didn't start.");
    EXPECT_EQ(calls(), "model_new\nrecognizer_new 16000.0\nmodel_free\n");
  }
  {
    SCOPED_TRACE("a required function missing");
    fs::remove(root() / "model/no-recognizer");
    auto m = testing::install_voice_files(root(), testing::fake_runtime_no_reset(), "kelo\n");
    auto again = Kws::load(root() / "runtime", root() / "model", "Kelo", m);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().sentence.find("vosk_recognizer_reset"), std::string::npos)
        << again.error().sentence;
  }
  {
    SCOPED_TRACE("no library file");
    auto m = testing::install_voice_files(root(), testing::fake_runtime(), "kelo\n");
    fs::rename(root() / "runtime/libvosk.so", root() / "runtime/libother.so");
    // The kept archive still names libvosk.so: the check finds it missing first.
    auto again = Kws::load(root() / "runtime", root() / "model", "Kelo", m);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sentence,
              "The speech engine is incomplete. Download voice files again.");
  }
}

TEST_F(KwsTest, WithoutTheVocabularyFunctionEveryNameFallsBackWithANote) {
  auto kws = load("Ada", {}, testing::fake_runtime_no_find_word());
  ASSERT_TRUE(kws);
  EXPECT_EQ(kws->phrase().text, "Hey Kelo");
  EXPECT_EQ(kws->phrase().note,
            "“Ada” isn't in the offline voice model's vocabulary, so say “Hey Kelo”.");
}

TEST_F(KwsTest, FinalResultsAreCheckedWordByWord) {
  const std::string hey = word("hey", 1.0, 1.3);
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::string text;
    bool detected;
  };
  const Case cases[] = {
      {"the name", {hey, word("ada", 1.35, 1.7)}, "hey ada", true},
      {"the default phrase as well", {hey, word("kelo", 1.35, 1.7)}, "hey kelo", true},
      {"hey alone", {hey}, "hey", false},
      {"not at the start",
       {word("ada", 0.5, 0.8), hey, word("ada", 1.35, 1.7)},
       "ada hey ada",
       false},
      {"a 0.6 s pause", {hey, word("ada", 1.9, 2.2)}, "hey ada", false},
      {"a 0.5 s pause", {hey, word("ada", 1.8, 2.1)}, "hey ada", true},
      {"low confidence", {hey, word("ada", 1.35, 1.7, 0.84)}, "hey ada", false},
      {"a 2.1 s word", {hey, word("ada", 1.35, 3.45)}, "hey ada", false},
      {"a too short word", {hey, word("ada", 1.35, 1.38)}, "hey ada", false},
      {"overlap within 20 ms", {hey, word("ada", 1.29, 1.6)}, "hey ada", true},
      {"another word", {hey, word("ida", 1.35, 1.7)}, "hey ida", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto kws = load("Ada", {R"(P {"partial":""})", final_result(c.words, c.text)});
    ASSERT_TRUE(kws);
    EXPECT_EQ(feed(*kws, 2), c.detected ? 1 : -1);
    // Every final result starts a new utterance: detected or not, the recognizer is reset.
    EXPECT_NE(calls().find("reset"), std::string::npos);
  }
}

TEST_F(KwsTest, ResultsThatAreNotWordListsNeverMatch) {
  auto kws = load("Kelo", {"F not json", R"(F ["hey","kelo"])", R"(F {"text":"hey kelo"})",
                           R"(F {"result":[{"word":"hey"},{"word":"kelo"}],"text":"hey kelo"})"});
  ASSERT_TRUE(kws);
  EXPECT_EQ(feed(*kws, 4), -1);
}

TEST_F(KwsTest, EightPartialResultsInARowDetect) {
  const std::string partial =
      partial_result({word("hey", 0.2, 0.5), word("kelo", 0.55, 0.9)}, "hey kelo");
  const std::string empty = R"(P {"partial":""})";
  std::vector<std::string> script(7, partial);
  script.push_back(empty);  // the run breaks: counting starts again
  for (int i = 0; i < 8; ++i) script.push_back(partial);
  auto kws = load("Kelo", script);
  ASSERT_TRUE(kws);
  EXPECT_EQ(feed(*kws, 16), 15);
  // A partial miss does not reset the recognizer; only the detection did.
  EXPECT_EQ(calls().find("reset"), calls().rfind("reset"));
}

TEST_F(KwsTest, ADetectionHandsOverTheAudioFromJustBeforeThePhraseOnce) {
  // The phrase begins 0.55 s into the utterance: kept audio starts at 0.5 s = sample 8000,
  // which is in frame 15 (8000 / 512 = 15.6).
  std::vector<std::string> script(19, R"(P {"partial":""})");
  script.push_back(final_result({word("hey", 0.55, 0.8), word("ada", 0.85, 1.1),
                                 word("what", 1.2, 1.4), word("time", 1.45, 1.7)},
                                "hey ada what time is it"));
  auto kws = load("Ada", script);
  ASSERT_TRUE(kws);
  ASSERT_EQ(feed(*kws, 20), 19);
  auto audio = kws->take_audio();
  ASSERT_TRUE(audio.has_value());
  EXPECT_TRUE(audio->second) << "the speaker went on after the phrase";
  ASSERT_EQ(audio->first.size(), 20u * 512 - 8000);
  EXPECT_EQ(audio->first.front(), 15);  // frame 15's samples carry the value 15
  EXPECT_EQ(audio->first.back(), 19);
  EXPECT_FALSE(kws->take_audio().has_value());
}

TEST_F(KwsTest, JustThePhraseIsNoMoreWordsAndAMissingStartKeepsEverything) {
  auto kws = load("Ada", {R"(P {"partial":""})",
                          R"(F {"result":[{"conf":1,"end":0.3,"start":0.0,"word":"hey"},)"
                          R"({"conf":1,"end":0.7,"start":0.35,"word":"ada"}],"text":"hey ada"})"});
  ASSERT_TRUE(kws);
  ASSERT_EQ(feed(*kws, 2), 1);
  auto audio = kws->take_audio();
  ASSERT_TRUE(audio);
  EXPECT_FALSE(audio->second);
  EXPECT_EQ(audio->first.size(), 1024u);
}

TEST_F(KwsTest, LongTalkWithoutThePhraseNeverKeepsMoreThanTwentySeconds) {
  auto kws = load("Kelo", {});  // empty partial results for ever
  ASSERT_TRUE(kws);
  // 21 s of frames: the detector must reset before it would hold 320000 samples.
  EXPECT_EQ(feed(*kws, 21 * 16000 / 512), -1);
  // 625 frames fill 320000 samples exactly; the 626th resets first, and no other frame does.
  const std::string log = calls();
  std::size_t resets = 0;
  for (auto at = log.find("reset\n"); at != std::string::npos; at = log.find("reset\n", at + 1))
    ++resets;
  EXPECT_EQ(resets, 1u);
}

TEST_F(KwsTest, ResetForgetsAPendingDetection) {
  auto kws =
      load("Kelo", {final_result({word("hey", 0.0, 0.3), word("kelo", 0.35, 0.7)}, "hey kelo")});
  ASSERT_TRUE(kws);
  ASSERT_EQ(feed(*kws, 1), 0);
  kws->reset();
  EXPECT_FALSE(kws->take_audio().has_value());
}

}  // namespace
}  // namespace kelo
