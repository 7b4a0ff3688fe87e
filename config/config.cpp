#include "config/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "util/version.h"

namespace kelo::config {

// The RGBA bytes of icons/32x32.png, generated at build time from icons/32x32.rgba.
extern const std::uint8_t kDefaultIconRgba[];
extern const std::size_t kDefaultIconRgbaSize;

namespace {

// The release key of the updater. A release build may give its own with -DKELO_UPDATER_PUBKEY=….
#ifndef KELO_UPDATER_PUBKEY
#define KELO_UPDATER_PUBKEY                                                                  \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzVERTBDMDgzRDYzNjlEQwpSV1RjYVdNOUNB" \
  "emVkZVFRWWw0dHkrRGJReHlWVFYrVmpQRmVyRkhEODdhNzNGTUFDZnU0aklMOQo="
#endif

// The page's fonts are served from the application itself, and the page reaches the native side
// only through the script-message bridge, so nothing beyond 'self', data: and blob: is allowed.
constexpr std::string_view kCsp =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; connect-src blob:";

WindowDef main_window() {
  WindowDef w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Kelo";
  w.width = 440;
  w.height = 700;
  w.min_width = 360;
  w.min_height = 480;
  w.center = true;
  w.resizable = true;
  w.decorations = true;
  w.transparent = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.focus = true;
  w.shadow = true;
  w.visible = true;
  return w;
}

WindowDef overlay_window() {
  WindowDef w;
  w.label = "overlay";
  w.url = "index.html#overlay";
  w.title = "Kelo";
  w.width = 150;
  w.height = 150;
  w.center = false;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.focus = false;
  w.shadow = false;
  w.visible = false;
  return w;
}

WindowDef splash_window() {
  WindowDef w;
  w.label = "splash";
  w.url = "index.html#splash";
  w.title = "Hello from Kelo";
  w.width = 360;
  w.height = 410;
  w.center = true;
  w.resizable = false;
  w.decorations = false;
  w.transparent = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.focus = false;
  w.shadow = true;
  w.visible = false;
  return w;
}

// The built-in commands granted to the windows, by area: the shell's default sets plus
// showing, hiding and focusing a window.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& builtin_grants() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> grants{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "show",
        "theme",
        "title"}},
  };
  return grants;
}

Permissions window_permissions() {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  for (const auto& name : granted_builtin_commands()) {
    allowed[name].push_back(Grant{true, {"main", "overlay", "splash"}, {}});
  }
  return Permissions(std::move(allowed), {});
}

bool is_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 3) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    if (i - start > 1 && v[start] == '0') return false;  // no leading zeros
    ++parts;
    if (parts < 3) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  return i == v.size();
}

// Decodes standard base64 with padding; nullopt on anything else.
std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace

std::vector<std::string> granted_builtin_commands() {
  std::vector<std::string> names;
  for (const auto& [area, commands] : builtin_grants()) {
    for (auto command : commands) names.push_back(fmt::format("plugin:{}|{}", area, command));
  }
  return names;
}

const WindowDef* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<AppConfig> build() {
  AppConfig c;
  c.identity = Identity{
      "Kelo",
      std::string(kVersion),
      "com.voruvudezivev.kelo",
      "Tembor Digital",
      "Kelo desktop client: talk to your Kelo assistant by voice or text from the tray.",
      "kelo-desktop",
  };
  c.windows = {main_window(), overlay_window(), splash_window()};
  c.csp = std::string(kCsp);
  c.updater = Updater{KELO_UPDATER_PUBKEY, "passive"};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  c.default_icon =
      Icon{32, 32, std::span<const std::uint8_t>(kDefaultIconRgba, kDefaultIconRgbaSize)};
  c.permissions = window_permissions();

  if (!is_semver(c.identity.version))
    return fail("The version isn't a semantic version.", c.identity.version);
  std::set<std::string_view> labels;
  for (const auto& w : c.windows) {
    if (!labels.insert(w.label).second) return fail("A window label is defined twice.", w.label);
    if (w.width <= 0 || w.height <= 0) return fail("A window has no size.", w.label);
  }
  if (c.updater.pubkey.size() != 152) return fail("The updater key has the wrong length.");
  auto key_file = base64_decode(c.updater.pubkey);
  if (!key_file || key_file->rfind("untrusted comment: ", 0) != 0)
    return fail("The updater key isn't a minisign public-key file.");
  if (c.default_icon.rgba.size() !=
      static_cast<std::size_t>(c.default_icon.width * c.default_icon.height * 4))
    return fail("The default window icon has the wrong size.");
  return c;
}

const AppConfig& app_config() {
  static const AppConfig config = [] {
    auto built = build();
    if (!built) {
      std::fprintf(stderr, "the compiled-in configuration is broken: %s\n",
                   built.error().sentence.c_str());
      std::abort();
    }
    return std::move(built).value();
  }();
  return config;
}

std::string policy_for_html(const AppConfig& config) {
  if (config.script_hashes.empty()) return config.csp;
  std::string policy = config.csp + "; script-src 'self'";
  for (const auto& hash : config.script_hashes) policy += " " + hash;
  return policy;
}

}  // namespace kelo::config
