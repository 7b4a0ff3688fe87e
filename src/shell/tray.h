#pragma once
// The tray's menu as set-up builds it.
//
// Thread-safe: plain values.

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "state/modes.h"

namespace kelo::tray {

inline constexpr std::string_view kIconId = "kelo";
inline constexpr std::string_view kTooltip = "Kelo";

// The nine entries, top to bottom: open, listen, meeting, a separator, the three voice modes
// (the current one checked; the wake entry named by `wake_phrase`), a separator, quit.
std::vector<platform::TrayItem> menu(modes::VoiceMode current, std::string_view wake_phrase);

}  // namespace kelo::tray
