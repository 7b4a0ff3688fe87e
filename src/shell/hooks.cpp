#include "shell/hooks.h"

#include <glib.h>

#include <memory>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace kelo {
namespace {

std::string lower(const std::string& word) {
  gchar* down = g_utf8_strdown(word.c_str(), static_cast<gssize>(word.size()));
  std::string out(down);
  g_free(down);
  return out;
}

// The name's words: split at white space, keep letters of any script and "'", trim "'" off
// both ends, drop what is left empty.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string valid(name);
  if (!g_utf8_validate(valid.c_str(), static_cast<gssize>(valid.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(valid.c_str(), static_cast<gssize>(valid.size()));
    valid = fixed;
    g_free(fixed);
  }
  std::string word;
  auto finish = [&] {
    auto first = word.find_first_not_of('\'');
    auto last = word.find_last_not_of('\'');
    if (first != std::string::npos) words.push_back(word.substr(first, last - first + 1));
    word.clear();
  };
  for (const char* p = valid.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_isspace(c)) {
      finish();
    } else if (g_unichar_isalpha(c) || c == '\'') {
      word.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
  }
  finish();
  return words;
}

}  // namespace

std::string Hooks::default_wake_phrase_text(std::string_view name) {
  auto words = name_words(name);
  if (words.empty() || (words.size() == 1 && lower(words[0]) == "kelo") || lower(words[0]) == "hey")
    return "Hey Kelo";
  std::string text = "Hey";
  for (const auto& w : words) text += " " + w;
  return text;
}

bool Hooks::default_assets_ready(const std::filesystem::path& root) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(root / ".runtime.ok", ec)) &&
         std::filesystem::exists(std::filesystem::symlink_status(root / ".model.ok", ec)) &&
         std::filesystem::is_regular_file(root / "runtime-verified.zip", ec);
}

const Hooks& hooks(platform::App& app) {
  static const Hooks defaults;
  if (auto registered = app.try_state<Hooks>()) return *registered;
  return defaults;
}

}  // namespace kelo
