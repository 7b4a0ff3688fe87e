#pragma once
// The wake phrase: "Hey" and the assistant's name, chosen from the name and the speech model's
// vocabulary (`WakePhrase`), and the detector that listens for it (`Kws`) on the offline
// speech runtime, which is a shared library in the voice folder opened with dlopen.
//
// The runtime only transcribes; what counts as the phrase is decided here, from the word
// times and confidences of its results: the phrase must open the utterance, each word heard
// with confidence, neither too short nor too long, and without long pauses between words.
//
// Threads: `WakePhrase` is plain data. `Kws::load` blocks (runs on the blocking pool). A loaded
// `Kws` is moved to the voice thread and used only there; it owns the library, the model and the
// recognizer and frees them in that order's reverse when destroyed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "voice/assets.h"
#include "voice/voice.h"

namespace kelo::kws {

// One word of a name: as written (after the character filter) and in lower case.
struct NameWord {
  std::string written;
  std::string lower;
  bool operator==(const NameWord&) const = default;
};

// Splits at white space, keeps letters of any script and "'", trims "'" off both ends, drops
// what is left empty; lower case by full Unicode case mapping.
std::vector<NameWord> name_words(std::string_view name);

// Whether a lower-case word is in the speech model's vocabulary.
using WordTest = std::function<bool(std::string_view)>;
// Accepts every word: the test for callers without a loaded model.
bool any_word(std::string_view word);

struct WakePhrase {
  std::vector<std::string> words;   // lower case, never empty
  std::string text;                 // "Hey " and the words as written
  std::optional<std::string> note;  // why a shorter or the default phrase is used

  static WakePhrase choose(std::string_view name, const WordTest& in_vocabulary);
  static WakePhrase fallback();  // "Hey Kelo"
  static WakePhrase from_words(const std::vector<NameWord>& words);

  bool operator==(const WakePhrase&) const = default;
};

using Variants = std::vector<std::vector<std::string>>;
// The word lists accepted after "hey": the phrase's words, then ["kelo"] unless that is them.
Variants phrase_variants(const std::vector<std::string>& words);
// Some word of `text` is "hey" and the words right after it are one of the non-empty variants.
bool text_has_phrase(std::string_view text, const Variants& variants);

inline constexpr std::size_t kMaxHeardSamples = 320000;  // 20 s at 16 kHz
inline constexpr std::uint32_t kPartialHitsNeeded = 8;

class Kws final : public voice::WakeDetector {
 public:
  // Checks the installed runtime against its verified archive, opens it, loads the model and
  // starts a recognizer for the phrase chosen for `agent_name`. Every failure is a sentence.
  static Result<std::unique_ptr<Kws>> load(const std::filesystem::path& runtime_dir,
                                           const std::filesystem::path& model_dir,
                                           std::string_view agent_name,
                                           const assets::Manifest& entries = assets::manifest());
  ~Kws() override;
  Kws(const Kws&) = delete;
  Kws& operator=(const Kws&) = delete;

  // One frame of 16 kHz mono audio; true once, when the phrase was just heard.
  bool process(std::span<const std::int16_t> frame) override;
  // The audio from just before the phrase on, and whether the speaker went on after it; once.
  std::optional<std::pair<std::vector<std::int16_t>, bool>> take_audio() override;
  // Forgets everything heard: a new utterance starts.
  void reset() override;

  const WakePhrase& phrase() const { return phrase_; }

 private:
  struct Api;
  Kws(std::unique_ptr<Api> api, WakePhrase phrase);
  bool detect(const std::string& text, double first_start);

  std::unique_ptr<Api> api_;
  WakePhrase phrase_;
  Variants variants_;
  std::uint32_t partial_hits_ = 0;
  std::vector<std::int16_t> heard_;
  std::optional<std::pair<std::vector<std::int16_t>, bool>> pending_;
};

}  // namespace kelo::kws
