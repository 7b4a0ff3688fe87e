#include "shell/tray.h"

namespace kelo::tray {

std::vector<platform::TrayItem> menu(modes::VoiceMode current, std::string_view wake_phrase) {
  using Item = platform::TrayItem;
  using M = modes::VoiceMode;
  return {
      Item::item("open", "Open Kelo"),
      Item::item("listen", "Start listening"),
      Item::item("meeting", "Take meeting notes", "CommandOrControl+Shift+M"),
      Item::separator(),
      Item::check("mode_push", "Voice: push-to-talk", current == M::Push),
      Item::check("mode_wake", modes::wake_mode_label(wake_phrase), current == M::Wake),
      Item::check("mode_handsfree", "Voice: hands-free", current == M::Handsfree),
      Item::separator(),
      Item::item("quit", "Quit Kelo"),
  };
}

}  // namespace kelo::tray
