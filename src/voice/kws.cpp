#include "voice/kws.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace kelo::kws {

namespace fs = std::filesystem;

namespace {

constexpr float kSampleRate = 16000.0F;
constexpr double kMinConfidence = 0.85;
constexpr double kMinWordSeconds = 0.06;
constexpr double kMaxWordSeconds = 2.0;
constexpr double kMinGapSeconds = -0.02;
constexpr double kMaxGapSeconds = 0.5;
constexpr double kLeadSeconds = 0.05;

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The name's pieces as typed, joined by single spaces (Unicode white space).
std::string shown_name(std::string_view name) {
  std::string valid(name);
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (const char* p = valid.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    if (g_unichar_isspace(g_utf8_get_char(p)))
      flush();
    else
      piece.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
  }
  flush();
  return out;
}

std::string valid_utf8(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
      text.find('\0') == std::string_view::npos)
    return std::string(text);
  g_autofree gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return fixed;
}

}  // namespace

// ---- the phrase ------------------------------------------------------------------------------

std::vector<NameWord> name_words(std::string_view name) {
  std::vector<NameWord> words;
  for (std::string& word : text::name_words(name)) {
    std::string lowered = text::lower(word);
    words.push_back({std::move(word), std::move(lowered)});
  }
  return words;
}

bool any_word(std::string_view) { return true; }

WakePhrase WakePhrase::fallback() { return WakePhrase{{"kelo"}, "Hey Kelo", std::nullopt}; }

WakePhrase WakePhrase::from_words(const std::vector<NameWord>& words) {
  WakePhrase phrase;
  std::string written;
  for (const auto& w : words) {
    phrase.words.push_back(w.lower);
    if (!written.empty()) written += ' ';
    written += w.written;
  }
  phrase.text = fmt::format("Hey {}", written);
  return phrase;
}

WakePhrase WakePhrase::choose(std::string_view name, const WordTest& in_vocabulary) {
  const auto words = name_words(name);
  if (words.empty() || (words.size() == 1 && words[0].lower == "kelo") || words[0].lower == "hey")
    return fallback();
  const std::string shown = shown_name(valid_utf8(name));
  std::size_t passed = 0;
  while (passed < words.size() && in_vocabulary(words[passed].lower)) ++passed;
  if (passed == words.size()) return from_words(words);
  if (passed > 0) {
    WakePhrase phrase = from_words({words[0]});
    phrase.note = fmt::format(
        "“{}” isn't fully in the offline voice model's vocabulary, so say “{}” (or “Hey Kelo”).",
        shown, phrase.text);
    return phrase;
  }
  WakePhrase phrase = fallback();
  phrase.note =
      fmt::format("“{}” isn't in the offline voice model's vocabulary, so say “Hey Kelo”.", shown);
  return phrase;
}

Variants phrase_variants(const std::vector<std::string>& words) {
  Variants variants{words};
  if (words != std::vector<std::string>{"kelo"}) variants.push_back({"kelo"});
  return variants;
}

bool text_has_phrase(std::string_view text, const Variants& variants) {
  const auto words = split_white(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "hey") continue;
    for (const auto& v : variants) {
      if (v.empty() || words.size() - i - 1 < v.size()) continue;
      if (std::equal(v.begin(), v.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1))
        return true;
    }
  }
  return false;
}

// ---- the runtime -----------------------------------------------------------------------------

struct Kws::Api {
  using SetLogLevel = void (*)(int);
  using ModelNew = void* (*)(const char*);
  using ModelFree = void (*)(void*);
  using FindWord = int (*)(void*, const char*);
  using RecognizerNew = void* (*)(void*, float);
  using SetWords = void (*)(void*, int);
  using RecognizerFree = void (*)(void*);
  using AcceptWaveformS = int (*)(void*, const short*, int);
  using ResultText = const char* (*)(void*);
  using Reset = void (*)(void*);

  void* lib = nullptr;
  void* model = nullptr;
  void* recognizer = nullptr;
  ModelFree model_free = nullptr;
  RecognizerFree recognizer_free = nullptr;
  AcceptWaveformS accept_waveform_s = nullptr;
  ResultText result = nullptr;
  ResultText partial_result = nullptr;
  Reset recognizer_reset = nullptr;

  Api() = default;
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  ~Api() {
    if (recognizer != nullptr && recognizer_free != nullptr) recognizer_free(recognizer);
    if (model != nullptr && model_free != nullptr) model_free(model);
    if (lib != nullptr) dlclose(lib);
  }
};

namespace {

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

template <class Fn>
Result<Fn> resolve(void* lib, const char* name) {
  dlerror();
  void* symbol = dlsym(lib, name);
  if (symbol == nullptr) return fail(loader_error());
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

Kws::Kws(std::unique_ptr<Api> api, WakePhrase phrase)
    : api_(std::move(api)), phrase_(std::move(phrase)), variants_(phrase_variants(phrase_.words)) {}

Kws::~Kws() = default;

Result<std::unique_ptr<Kws>> Kws::load(const fs::path& runtime_dir, const fs::path& model_dir,
                                       std::string_view agent_name,
                                       const assets::Manifest& entries) {
  // Downloaded code runs only when it is exactly what was checked at download.
  if (auto verified = assets::verify_runtime(runtime_dir, entries); !verified)
    return unexpected(std::move(verified).error());

  auto api = std::make_unique<Api>();
  const fs::path library = runtime_dir / assets::kRuntimeLibrary;
  dlerror();
  api->lib = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (api->lib == nullptr)
    return fail(fmt::format("Couldn't load the speech engine: {}", loader_error()));

  const std::string model_path = model_dir.string();
  if (model_path.find('\0') != std::string::npos) return fail("bad model path");

  auto set_log_level = resolve<Api::SetLogLevel>(api->lib, "vosk_set_log_level");
  if (!set_log_level) return unexpected(std::move(set_log_level).error());
  (*set_log_level)(-1);

  auto model_new = resolve<Api::ModelNew>(api->lib, "vosk_model_new");
  if (!model_new) return unexpected(std::move(model_new).error());
  auto recognizer_new = resolve<Api::RecognizerNew>(api->lib, "vosk_recognizer_new");
  if (!recognizer_new) return unexpected(std::move(recognizer_new).error());
  auto set_words = resolve<Api::SetWords>(api->lib, "vosk_recognizer_set_words");
  if (!set_words) return unexpected(std::move(set_words).error());
  auto set_partial_words = resolve<Api::SetWords>(api->lib, "vosk_recognizer_set_partial_words");
  if (!set_partial_words) return unexpected(std::move(set_partial_words).error());
  auto recognizer_free = resolve<Api::RecognizerFree>(api->lib, "vosk_recognizer_free");
  if (!recognizer_free) return unexpected(std::move(recognizer_free).error());
  api->recognizer_free = *recognizer_free;

  // Known before the model exists, so that no failure can leave a model nothing can free.
  auto model_free = resolve<Api::ModelFree>(api->lib, "vosk_model_free");
  if (!model_free) return unexpected(std::move(model_free).error());
  api->model_free = *model_free;

  api->model = (*model_new)(model_path.c_str());
  if (api->model == nullptr)
    return fail("The speech model didn't load — try downloading the voice files again.");
  void* model = api->model;
  auto find_word = resolve<Api::FindWord>(api->lib, "vosk_model_find_word");

  WordTest in_vocabulary = [&](std::string_view word) {
    if (!find_word) return false;
    const std::string w(word);
    return (*find_word)(model, w.c_str()) >= 0;
  };
  WakePhrase phrase = WakePhrase::choose(agent_name, in_vocabulary);

  api->recognizer = (*recognizer_new)(model, kSampleRate);
  if (api->recognizer == nullptr) return fail("The wake-word recognizer didn't start.");
  (*set_words)(api->recognizer, 1);
  (*set_partial_words)(api->recognizer, 1);

  auto accept = resolve<Api::AcceptWaveformS>(api->lib, "vosk_recognizer_accept_waveform_s");
  if (!accept) return unexpected(std::move(accept).error());
  auto result = resolve<Api::ResultText>(api->lib, "vosk_recognizer_result");
  if (!result) return unexpected(std::move(result).error());
  auto partial = resolve<Api::ResultText>(api->lib, "vosk_recognizer_partial_result");
  if (!partial) return unexpected(std::move(partial).error());
  auto reset = resolve<Api::Reset>(api->lib, "vosk_recognizer_reset");
  if (!reset) return unexpected(std::move(reset).error());
  api->accept_waveform_s = *accept;
  api->result = *result;
  api->partial_result = *partial;
  api->recognizer_reset = *reset;

  return std::unique_ptr<Kws>(new Kws(std::move(api), std::move(phrase)));
}

// ---- detection -------------------------------------------------------------------------------

namespace {

using nlohmann::json;

const json* word_array(const json& doc) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find("result");
  if (it == doc.end()) it = doc.find("partial_result");
  if (it == doc.end() || !it->is_array()) return nullptr;
  return &*it;
}

bool number(const json& entry, const char* key, double& out) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// "hey" and one variant open the utterance, every word heard clearly and in time.
bool words_match(const json& words, const Variants& variants) {
  for (const auto& variant : variants) {
    if (variant.empty() || words.size() < variant.size() + 1) continue;
    bool all = true;
    double previous_end = 0;
    for (std::size_t k = 0; k <= variant.size() && all; ++k) {
      const json& entry = words[k];
      const std::string& expected = k == 0 ? std::string("hey") : variant[k - 1];
      double start = 0;
      double end = 0;
      double conf = 0;
      if (!entry.is_object() || !number(entry, "start", start) || !number(entry, "end", end) ||
          !number(entry, "conf", conf)) {
        all = false;
        break;
      }
      auto word = entry.find("word");
      if (word == entry.end() || !word->is_string() || word->get<std::string>() != expected) {
        all = false;
        break;
      }
      const double duration = end - start;
      if (conf < kMinConfidence || duration < kMinWordSeconds || duration > kMaxWordSeconds)
        all = false;
      if (k > 0 && (start < previous_end + kMinGapSeconds || start > previous_end + kMaxGapSeconds))
        all = false;
      previous_end = end;
    }
    if (all) return true;
  }
  return false;
}

}  // namespace

bool Kws::process(std::span<const std::int16_t> frame) {
  if (heard_.size() + frame.size() > kMaxHeardSamples) reset();
  heard_.insert(heard_.end(), frame.begin(), frame.end());
  const int ready =
      api_->accept_waveform_s(api_->recognizer, frame.data(), static_cast<int>(frame.size()));
  const bool final = ready == 1;
  const char* raw = final ? api_->result(api_->recognizer) : api_->partial_result(api_->recognizer);
  const json doc = json::parse(raw != nullptr ? raw : "", nullptr, false);

  std::string text;
  double first_start = 0;
  if (const json* words = word_array(doc); words != nullptr && words_match(*words, variants_)) {
    auto it = doc.find(final ? "text" : "partial");
    if (it != doc.end() && it->is_string()) text = it->get<std::string>();
    double start = 0;
    if (!words->empty() && (*words)[0].is_object() && number((*words)[0], "start", start))
      first_start = start;
  }

  if (final) {
    partial_hits_ = 0;
    if (text_has_phrase(text, variants_)) return detect(text, first_start);
    reset();
    return false;
  }
  if (!text_has_phrase(text, variants_)) {
    partial_hits_ = 0;
    return false;
  }
  if (++partial_hits_ < kPartialHitsNeeded) return false;
  return detect(text, first_start);
}

bool Kws::detect(const std::string& text, double first_start) {
  const auto words = split_white(text);
  std::size_t phrase_length = 2;
  std::size_t longest = 0;
  for (const auto& v : variants_) {
    if (words.size() <= v.size() || v.size() <= longest) continue;
    if (std::equal(v.begin(), v.end(), words.begin() + 1)) longest = v.size();
  }
  if (longest > 0) phrase_length = 1 + longest;
  const bool more_words = words.size() > phrase_length;

  const double lead = std::max(first_start - kLeadSeconds, 0.0) * kSampleRate;
  const auto first = static_cast<std::size_t>(lead);
  std::vector<std::int16_t> audio;
  if (first < heard_.size())
    audio.assign(heard_.begin() + static_cast<std::ptrdiff_t>(first), heard_.end());
  reset();
  pending_.emplace(std::move(audio), more_words);
  return true;
}

std::optional<std::pair<std::vector<std::int16_t>, bool>> Kws::take_audio() {
  return std::exchange(pending_, std::nullopt);
}

void Kws::reset() {
  api_->recognizer_reset(api_->recognizer);
  partial_hits_ = 0;
  heard_.clear();
  pending_.reset();
}

}  // namespace kelo::kws
