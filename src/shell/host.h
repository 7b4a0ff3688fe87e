#pragma once
// What set-up asks of the desktop beyond the application handle: the command line, the
// configuration's windows, and building the tray. The GTK application provides it (run.cpp);
// tests use a recording stand-in.
//
// Threads: called by set-up on the main thread only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/png_image.h"
#include "shell/tray.h"
#include "util/result.h"

namespace kelo {

struct WindowDefinition {
  std::string label;
  bool visible = false;  // as configured; set-up decides the visibility it creates with
};

class Host {
 public:
  virtual ~Host() = default;

  // The process's arguments, the program path first, as raw bytes.
  virtual std::vector<std::string> args() = 0;

  // The configuration's windows, in its order.
  virtual std::vector<WindowDefinition> window_definitions() = 0;
  // Creates the window from its definition (title, page, size, decorations and every other
  // setting as configured), overriding only whether it starts visible.
  virtual Status create_window(std::string_view label, bool visible) = 0;

  // The configuration's default window icon, or none.
  virtual std::optional<png::Image> default_window_icon() = 0;

  // The tray menu; a selection reports the entry's id on the main thread.
  virtual Status build_tray_menu(const std::vector<tray::MenuEntry>& entries,
                                 std::function<void(std::string_view id)> on_select) = 0;
  // The tray icon with the menu built before; icon events arrive through `on_click` where the
  // desktop reports them.
  virtual Status build_tray_icon(std::string_view id, const std::filesystem::path& icon,
                                 std::string_view tooltip,
                                 std::function<void(const tray::Click&)> on_click) = 0;
};

}  // namespace kelo
