#include "platform/accelerator.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "util/text.h"

namespace kelo::platform {

namespace {

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// Named keys, matched without regard to case; the value is the X11 key name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kNamedKeys{{
    {"space", "space"},
    {"enter", "Return"},
    {"return", "Return"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"plus", "plus"},
    {"minus", "minus"},
    {"comma", "comma"},
    {"period", "period"},
    {"slash", "slash"},
    {"backslash", "backslash"},
    {"semicolon", "semicolon"},
    {"quote", "apostrophe"},
    {"backquote", "grave"},
    {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"},
    {"equal", "equal"},
    {"printscreen", "Print"},
    {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},
    {"scrolllock", "Scroll_Lock"},
    {"pause", "Pause"},
    {"menu", "Menu"},
    {"numpadenter", "KP_Enter"},
}};

constexpr std::array<std::pair<char, std::string_view>, 12> kPunctuation{{
    {',', "comma"},
    {'.', "period"},
    {'/', "slash"},
    {';', "semicolon"},
    {'\'', "apostrophe"},
    {'[', "bracketleft"},
    {']', "bracketright"},
    {'\\', "backslash"},
    {'-', "minus"},
    {'=', "equal"},
    {'`', "grave"},
    {'+', "plus"},
}};

Result<std::string> key_name(std::string_view token) {
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    if (std::isdigit(c)) return std::string(1, static_cast<char>(c));
    for (auto [ch, name] : kPunctuation) {
      if (ch == token[0]) return std::string(name);
    }
  }
  std::string l = lower(token);
  for (auto [name, x11] : kNamedKeys) {
    if (name == l) return std::string(x11);
  }
  // Function keys F1 to F24.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(l[i])))
        return fail(fmt::format("unknown key `{}`", token));
      n = n * 10 + (l[i] - '0');
    }
    if (l[1] != '0' && n >= 1 && n <= 24) return fmt::format("F{}", n);
  }
  // Digits and letters spelled the long way ("Digit1", "KeyA").
  if (l.size() == 6 && l.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(l[5])))
    return std::string(1, l[5]);
  if (l.size() == 4 && l.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(l[3])))
    return std::string(1, l[3]);
  return fail(fmt::format("unknown key `{}`", token));
}

}  // namespace

std::string Accelerator::gtk() const {
  std::string out;
  if (control) out += "<Control>";
  if (shift) out += "<Shift>";
  if (alt) out += "<Alt>";
  if (super) out += "<Super>";
  return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  // Split on "+", where a "+" right after another separator (or at the start) is the key "+".
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || (text[i] == '+' && i > start)) {
      tokens.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (text.empty() || tokens.empty()) return fail("missing key");
  Accelerator acc;
  bool have_key = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto token = tokens[i];
    bool last = i + 1 == tokens.size();
    if (token.empty()) {
      if (last) return fail("missing key");
      return fail(fmt::format("empty part in `{}`", text));
    }
    std::string l = lower(token);
    if (!last) {
      if (l == "commandorcontrol" || l == "cmdorctrl" || l == "control" || l == "ctrl") {
        acc.control = true;
      } else if (l == "shift") {
        acc.shift = true;
      } else if (l == "alt" || l == "option") {
        acc.alt = true;
      } else if (l == "super" || l == "command" || l == "cmd" || l == "meta") {
        acc.super = true;
      } else {
        return fail(fmt::format("unknown modifier `{}`", token));
      }
      continue;
    }
    auto key = key_name(token);
    if (!key) {
      // A modifier alone has no key.
      if (l == "shift" || l == "control" || l == "ctrl" || l == "alt" || l == "commandorcontrol" ||
          l == "super" || l == "command")
        return fail("missing key");
      return unexpected(std::move(key).error());
    }
    acc.key = std::move(key).value();
    have_key = true;
  }
  if (!have_key) return fail("missing key");
  return acc;
}

}  // namespace kelo::platform
