#include "shell/shortcut.h"

#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace kelo::shortcut {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Named {
  std::string_view lower;
  unsigned modifier;
};
constexpr std::array<Named, 14> kModifiers{{
    {"commandorcontrol", Shortcut::Ctrl},
    {"cmdorctrl", Shortcut::Ctrl},
    {"commandorctrl", Shortcut::Ctrl},
    {"cmdorcontrol", Shortcut::Ctrl},
    {"control", Shortcut::Ctrl},
    {"ctrl", Shortcut::Ctrl},
    {"shift", Shortcut::Shift},
    {"alt", Shortcut::Alt},
    {"option", Shortcut::Alt},
    {"altgr", Shortcut::Alt},
    {"super", Shortcut::Super},
    {"command", Shortcut::Super},
    {"cmd", Shortcut::Super},
    {"meta", Shortcut::Super},
}};

struct Key {
  std::string_view lower;
  std::string_view canonical;
};
constexpr std::array<Key, 18> kKeys{{
    {"space", "Space"},       {"enter", "Enter"},     {"return", "Enter"},
    {"tab", "Tab"},           {"backspace", "Backspace"}, {"delete", "Delete"},
    {"escape", "Escape"},     {"esc", "Escape"},      {"up", "Up"},
    {"down", "Down"},         {"left", "Left"},       {"right", "Right"},
    {"home", "Home"},         {"end", "End"},         {"pageup", "PageUp"},
    {"pagedown", "PageDown"}, {"insert", "Insert"},   {"plus", "Plus"},
}};

constexpr std::string_view kPunctuation = ",./;'[]-=`\\";

Result<std::string> key_of(std::string_view token) {
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (kPunctuation.find(token[0]) != std::string_view::npos) return std::string(token);
  }
  const std::string l = lower(token);
  if (l.size() >= 2 && l[0] == 'f') {
    int n = 0;
    bool digits = true;
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) digits = false;
      else n = n * 10 + (l[i] - '0');
    }
    if (digits && l.size() <= 3 && n >= 1 && n <= 24) return fmt::format("F{}", n);
  }
  for (const Key& k : kKeys)
    if (l == k.lower) return std::string(k.canonical);
  return fail(fmt::format("unknown key \"{}\"", token));
}

}  // namespace

Result<Shortcut> parse(std::string_view text) {
  if (text.empty()) return fail("the shortcut is empty");
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    if (token.empty()) return fail(fmt::format("\"{}\" has an empty part", text));
    const std::string l = lower(token);
    unsigned modifier = 0;
    for (const Named& m : kModifiers)
      if (l == m.lower) modifier = m.modifier;
    const bool last = i + 1 == tokens.size();
    if (modifier != 0) {
      if (last) return fail(fmt::format("\"{}\" has no key after its modifiers", text));
      out.modifiers |= modifier;
      continue;
    }
    if (!last) return fail(fmt::format("\"{}\" is not a modifier", token));
    auto key = key_of(token);
    if (!key) return unexpected(std::move(key).error());
    out.key = std::move(key).value();
  }
  return out;
}

bool same(std::string_view a, std::string_view b) {
  auto pa = parse(a);
  auto pb = parse(b);
  return pa && pb && *pa == *pb;
}

}  // namespace kelo::shortcut
