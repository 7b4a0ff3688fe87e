#pragma once
// Global shortcut texts in the shell's syntax: modifier names and one key joined by "+"
// ("CommandOrControl+Shift+Space"). Parsing gives a modifier set and a key, so two texts can be
// compared ("same modifiers and same key"), and the GTK form that the X11 key grabber takes
// ("<Control><Shift>space"). No desktop library is needed to parse.
//
// Thread-safe: pure functions.

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::platform {

struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // the X11 key name: "space", "m", "F5", "Page_Up", "comma"

  bool operator==(const Accelerator&) const = default;
  // "<Control><Shift>space"
  std::string gtk() const;
};

// Fails with a description such as "unknown modifier `Hyper`" or "missing key".
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace kelo::platform
