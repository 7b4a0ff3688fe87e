#pragma once
// The tray's menu as set-up builds it, and the tray icon's events.
//
// Thread-safe: plain values.

#include <string>
#include <string_view>
#include <vector>

#include "state/modes.h"

namespace kelo::tray {

inline constexpr std::string_view kIconId = "kelo";
inline constexpr std::string_view kTooltip = "Kelo";

struct MenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for a separator
  std::string label;
  std::string accelerator;  // in the shell's shortcut syntax; empty for none
  bool checked = false;     // check items only

  bool operator==(const MenuEntry&) const = default;
};

// An event of the tray icon.
struct Click {
  enum class Button { Left, Right, Middle };
  enum class State { Pressed, Released };
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Released;
};

// The nine entries, top to bottom: open, listen, meeting, a separator, the three voice modes
// (the current one checked; the wake entry named by `wake_phrase`), a separator, quit.
std::vector<MenuEntry> menu(modes::VoiceMode current, std::string_view wake_phrase);

}  // namespace kelo::tray
