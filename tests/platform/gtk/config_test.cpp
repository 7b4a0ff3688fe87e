#include "config/config.h"

#include <gtest/gtest.h>

#include <set>

#include "util/version.h"

namespace kelo::config {
namespace {

TEST(Config, WindowsAreDefinedInOrderWithTheirSettings) {
  const auto& c = app_config();
  ASSERT_EQ(c.windows.size(), 3u);
  struct Row {
    const char* label;
    const char* url;
    const char* title;
    int width, height;
    bool center, resizable, decorations, transparent, on_top, skip_taskbar, focus, shadow, visible;
  };
  const Row rows[] = {
      {"main", "index.html", "Kelo", 440, 700, true, true, true, false, false, false, true, true,
       true},
      {"overlay", "index.html#overlay", "Kelo", 150, 150, false, false, false, true, true, true,
       false, false, false},
      {"splash", "index.html#splash", "Hello from Kelo", 360, 410, true, false, false, false, true,
       true, false, true, false},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const Row& r = rows[i];
    const WindowDef& w = c.windows[i];
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.url, r.url);
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.width, r.width);
    EXPECT_EQ(w.height, r.height);
    EXPECT_EQ(w.center, r.center);
    EXPECT_EQ(w.resizable, r.resizable);
    EXPECT_EQ(w.decorations, r.decorations);
    EXPECT_EQ(w.transparent, r.transparent);
    EXPECT_EQ(w.always_on_top, r.on_top);
    EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
    EXPECT_EQ(w.focus, r.focus);
    EXPECT_EQ(w.shadow, r.shadow);
    EXPECT_EQ(w.visible, r.visible);
    EXPECT_FALSE(w.create);
    EXPECT_TRUE(w.focusable);
    EXPECT_FALSE(w.devtools);
  }
  EXPECT_EQ(c.windows[0].min_width, 360);
  EXPECT_EQ(c.windows[0].min_height, 480);
  EXPECT_FALSE(c.windows[1].min_width.has_value());
}

TEST(Config, IdentityUpdaterIconAndPolicy) {
  const auto& c = app_config();
  EXPECT_EQ(c.identity.version, kVersion);
  EXPECT_EQ(c.identity.identifier, "com.voruvudezivev.kelo");
  EXPECT_EQ(c.identity.product_name, "Kelo");
  EXPECT_EQ(c.identity.package_name, "kelo-desktop");
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.updater.windows_install_mode, "passive");
  EXPECT_EQ(c.default_icon.width, 32);
  EXPECT_EQ(c.default_icon.rgba.size(), 4096u);
  // The page reaches nothing outside the application: fonts from the app, no remote origins.
  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; connect-src blob:");
  EXPECT_EQ(policy_for_html(c), c.csp);
  AppConfig hashed = c;
  hashed.script_hashes = {"'sha256-abc'"};
  EXPECT_EQ(policy_for_html(hashed), c.csp + "; script-src 'self' 'sha256-abc'");
}

TEST(Config, GrantsExactlyTheShellsDefaultBuiltins) {
  auto names = granted_builtin_commands();
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(names.size(), 95u);
  EXPECT_EQ(unique.size(), 95u);
  std::map<std::string, int> per_area;
  for (const auto& n : names) per_area[n.substr(7, n.find('|') - 7)]++;
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"path", 8},
                                                  {"resources", 1},
                                                  {"tray", 12},
                                                  {"webview", 4},
                                                  {"window", 31}}));
}

TEST(Config, PermissionGate) {
  const auto& p = app_config().permissions;
  struct Case {
    const char* command;
    const char* window;
    bool app_origin;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", "overlay", true, true},
      {"plugin:event|unlisten", "splash", true, true},
      {"plugin:window|close", "overlay", true, false},
      {"plugin:window|set_focus", "main", true, true},
      {"plugin:window|set_focus", "overlay", true, true},
      {"plugin:window|set_focus", "splash", true, true},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:event|listen", "stranger", true, false},  // a label outside the three
      {"plugin:event|listen", "main", false, false},     // a page of another origin
      {"plugin:event|listen", "Main", true, false},      // labels match exactly
      {"session", "main", true, true},                   // the program's own commands
      {"set_prefs", "stranger", true, true},
      {"session", "main", false, false},
      {"approve_task", "overlay", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window + (c.app_origin ? "" : " (foreign)"));
    auto status = p.check(c.command, c.window, c.app_origin);
    EXPECT_EQ(status.ok(), c.allowed);
    if (!status.ok()) {
      EXPECT_EQ(status.error().sentence,
                std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(Config, DeniedEntriesWinOverGrants) {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed{
      {"plugin:x|y", {Grant{true, {"*"}, {}}}}};
  std::map<std::string, std::vector<Grant>, std::less<>> denied{
      {"plugin:x|y", {Grant{true, {"over*"}, {}}}}};
  Permissions p(allowed, denied);
  EXPECT_TRUE(p.check("plugin:x|y", "main", true).ok());
  EXPECT_FALSE(p.check("plugin:x|y", "overlay", true).ok());
}

TEST(Config, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},    {"main", "mains", false},   {"*", "", true},
      {"m*n", "main", true},     {"m?in", "main", true},     {"m?in", "min", false},
      {"*lay", "overlay", true}, {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbY", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

}  // namespace
}  // namespace kelo::config
