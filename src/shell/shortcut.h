#pragma once
// The two kinds of global shortcut: the user's talk shortcut (default below) and the fixed
// meeting shortcut. Texts are in the shell's syntax and parsed by platform::parse_accelerator,
// the same parser the desktop registers them with.
//
// Thread-safe: pure functions.

#include <string_view>

#include "state/prefs.h"

namespace kelo::shortcut {

inline constexpr std::string_view kDefaultTalk = prefs::kDefaultHotkey;
inline constexpr std::string_view kMeeting = "CommandOrControl+Shift+M";

// True when both texts parse to the same modifiers and the same key.
bool same(std::string_view a, std::string_view b);

}  // namespace kelo::shortcut
