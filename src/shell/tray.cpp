#include "shell/tray.h"

namespace kelo::tray {

std::vector<MenuEntry> menu(modes::VoiceMode current, std::string_view wake_phrase) {
  using K = MenuEntry::Kind;
  using M = modes::VoiceMode;
  return {
      {K::Item, "open", "Open Kelo", "", false},
      {K::Item, "listen", "Start listening", "", false},
      {K::Item, "meeting", "Take meeting notes", "CommandOrControl+Shift+M", false},
      {K::Separator, "", "", "", false},
      {K::Check, "mode_push", "Voice: push-to-talk", "", current == M::Push},
      {K::Check, "mode_wake", modes::wake_mode_label(wake_phrase), "", current == M::Wake},
      {K::Check, "mode_handsfree", "Voice: hands-free", "", current == M::Handsfree},
      {K::Separator, "", "", "", false},
      {K::Item, "quit", "Quit Kelo", "", false},
  };
}

}  // namespace kelo::tray
