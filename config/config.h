#pragma once
// The application's compiled-in configuration: identity, the three window definitions, the
// content security policy of the page, the updater's settings, the bundle icons, the default
// window icon and the command permissions of the windows. It is constant data fixed when the
// program is built; `build()` checks it once at start-up and `app_config()` hands out the one
// read-only copy.
//
// Thread-safe: the configuration never changes after it is built.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo::config {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One window of the application. Sizes are logical pixels.
struct WindowDef {
  std::string label;
  std::string url;  // a path of the application's own page origin, with an optional "#hash"
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // focused when created
  bool shadow = true;
  bool visible = true;  // as defined; start-up overrides it for "main" and "splash"
  bool create = false;  // the shell never builds a window by itself
  // The same for every window of this program.
  bool focusable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool devtools = false;
};

struct Updater {
  // Base64 of a minisign public-key file (its untrusted-comment line and its key line). Update
  // packages must carry a signature made with the matching secret key.
  std::string pubkey;
  std::string windows_install_mode;
};

// The default window icon: 32 x 32 pixels, RGBA, 8 bits per channel, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

// Who may call one built-in command ("plugin:window|show"): pages of the application's own
// origin (`local`) in a window whose label matches one of `windows` (glob patterns).
struct Grant {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

class Permissions {
 public:
  Permissions() = default;
  Permissions(std::map<std::string, std::vector<Grant>, std::less<>> allowed,
              std::map<std::string, std::vector<Grant>, std::less<>> denied);

  // Lets a call through or refuses it with "Command {name} not allowed by ACL". Built-in
  // commands ("plugin:…") need a matching grant and no matching denial; the program's own
  // commands pass for pages of the application's own origin and for nothing else.
  Status check(std::string_view command, std::string_view window_label, bool from_app_origin) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
};

struct AppConfig {
  Identity identity;
  std::vector<WindowDef> windows;  // "main", "overlay", "splash", in this order
  // The policy sent with every HTML page of the application's own origin.
  std::string csp;
  // Hashes ("'sha256-…'") of scripts the shell puts into pages, added to the policy's script
  // sources of HTML pages. Empty: the bridge script is injected as a user script, which the
  // page's policy does not govern.
  std::vector<std::string> script_hashes;
  Updater updater;
  std::vector<std::string> bundle_icons;
  Icon default_icon;
  Permissions permissions;

  const WindowDef* window(std::string_view label) const;
};

// Builds and checks the configuration (version, labels, updater key, icon). A failure means the
// program itself is broken; start-up ends on it.
Result<AppConfig> build();

// The configuration of this build, built on first use. Aborts when `build()` fails.
const AppConfig& app_config();

// `csp` plus, for an HTML page, the script hashes as script sources.
std::string policy_for_html(const AppConfig& config);

// The glob patterns of window labels: "*" any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// Every built-in command that the three windows may call, by full name.
std::vector<std::string> granted_builtin_commands();

}  // namespace kelo::config
