#pragma once
// Global shortcuts in the shell's syntax: modifier names and one key joined by "+"
// ("CommandOrControl+Shift+Space"). Parsing gives a canonical form, so two texts that name the
// same keys ("CmdOrCtrl+shift+m", "CommandOrControl+Shift+M") compare equal.
//
// Thread-safe: plain values.

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::shortcut {

inline constexpr std::string_view kDefaultTalk = "CommandOrControl+Shift+Space";
inline constexpr std::string_view kMeeting = "CommandOrControl+Shift+M";

struct Shortcut {
  enum Modifier : unsigned { Ctrl = 1, Shift = 2, Alt = 4, Super = 8 };
  unsigned modifiers = 0;
  std::string key;  // canonical: "M", "5", "Space", "F12", "/"

  bool operator==(const Shortcut&) const = default;
};

// Fails with a short description of what is wrong ("unknown key \"Spcae\"").
Result<Shortcut> parse(std::string_view text);

// True when both texts parse to the same shortcut.
bool same(std::string_view a, std::string_view b);

}  // namespace kelo::shortcut
