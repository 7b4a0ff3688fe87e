#include "shell/tray.h"

#include <fmt/format.h>

namespace kelo::tray {

std::string wake_mode_label(std::string_view phrase) {
  return fmt::format("Voice: \u201c{}\u201d", phrase);
}

std::vector<MenuEntry> menu(Mode current, std::string_view wake_phrase) {
  using K = MenuEntry::Kind;
  return {
      {K::Item, "open", "Open Kelo", "", false},
      {K::Item, "listen", "Start listening", "", false},
      {K::Item, "meeting", "Take meeting notes", "CommandOrControl+Shift+M", false},
      {K::Separator, "", "", "", false},
      {K::Check, "mode_push", "Voice: push-to-talk", "", current == Mode::Push},
      {K::Check, "mode_wake", wake_mode_label(wake_phrase), "", current == Mode::Wake},
      {K::Check, "mode_handsfree", "Voice: hands-free", "", current == Mode::Handsfree},
      {K::Separator, "", "", "", false},
      {K::Item, "quit", "Quit Kelo", "", false},
  };
}

}  // namespace kelo::tray
