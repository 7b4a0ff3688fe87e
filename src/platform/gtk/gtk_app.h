#pragma once
// The Linux desktop under the platform seam: GTK 3 windows with WebKitGTK 4.1 views showing the
// compiled-in page from kelo://app/, the page bridge (commands in, events out), the tray
// (Ayatana AppIndicator), global shortcuts (keybinder), notifications (libnotify), the
// single-instance guard, launch at login, the browser, the folders and restart.
//
// Ownership: whoever builds the application creates one GtkApp with the configuration and a
// keyring, installs the hooks (set-up, command handler, window events, second launch) and calls
// `run`, which returns when the event loop ends (or replaces the process on restart).
//
// Threads: the seam's methods may be called from any thread; GTK and WebKit are touched only on
// the main thread (actions from other threads are queued there, queries wait for it). Events to
// the page go through one FIFO and reach each page in the order they were emitted. The hooks are
// called on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/platform.h"
#include "util/json.h"
#include "util/result.h"

typedef struct _GResource GResource;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkMenu GtkMenu;
typedef struct _WebKitWebView WebKitWebView;

namespace kelo::platform::gtk {

using platform::Invocation;
using platform::Responder;
using platform::TrayDescription;
using platform::TrayItem;
using platform::WindowEvent;
using platform::WindowEventKind;

struct Options {
  // All windows' pages in one web process (less memory) instead of one process per window.
  bool shared_web_process = true;
  // GPU compositing in the web views. Off: pages are painted in software.
  bool hardware_acceleration = false;
  // The page files; nullptr = the ones compiled into the program.
  GResource* page = nullptr;
  std::string page_root;  // empty = page_assets' kPageRoot
  // Refuse every navigation away from kelo://app/. Only a test of the origin check turns it off.
  bool navigation_guard = true;
  // Opens an http(s) address in the default browser; empty = g_app_info_launch_default_for_uri.
  std::function<Status(std::string_view url)> url_opener;
  // The single-instance name; empty = the configuration's identifier. Tests that run side by
  // side on one display and bus give each process its own.
  std::string instance_id;
  // The program started again by restart() and named in the autostart entry; empty = the
  // absolute path of the running executable, read once at construction.
  std::filesystem::path executable;
};

// The tray takes icons only as files: `icon` as a PNG in `folder`, named by a hash of its pixels,
// so it is written once (at the first start, or when the icon changed) and found at every later
// start. Writing it removes the default icons written before. Blocks (disk syncs) when it writes.
Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& folder,
                                              const config::Icon& icon);

class GtkApp final : public App {
 public:
  GtkApp(const config::AppConfig& config, Keyring& keyring, Options options = {});
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // Called before main: a SIGTERM or SIGINT that arrives before run() has its own handlers
  // (while the subsystems are built) is kept, and run() then ends at once with status 0,
  // instead of the process ending by the signal's default action.
  static void keep_early_quit_signals();

  // ---- hooks, installed before run() ----
  void on_ready(std::function<Status()> setup) override;
  void set_command_handler(std::function<bool(Invocation)> handler) override;
  void on_window_event(std::function<void(WindowEvent&)> handler) override;
  void on_second_instance(std::function<void()> handler) override;
  // A window's page finished loading (main thread).
  void on_page_loaded(std::function<void(std::string_view label)> handler);

  // Becomes the single instance (or tells the running one and returns 0), runs the event loop
  // and returns the exit code. On restart() the process is replaced instead of returning.
  int run(int argc, char** argv);

  // ---- building, from the set-up hook (any thread) ----
  // A window with its web view from the definition; `visible` decides whether it is shown.
  Status create_window(const config::WindowDef& def, bool visible);
  // Removes every global shortcut of the program.
  void unregister_all_shortcuts();

  // ---- App ----
  // The process's arguments as given to run(), the program path included.
  std::vector<std::string> args() override;
  std::vector<WindowDefinition> window_definitions() override;
  Status create_window(std::string_view label, bool visible) override;
  std::optional<Image> default_window_icon() override;
  Status create_tray(TrayDescription tray) override;

  Runtime& runtime() override;
  Clock& clock() override;
  void run_on_main(std::function<void()> fn) override;

  Status emit(std::string_view event, const Json& payload) override;
  Status emit_to(std::string_view window, std::string_view event, const Json& payload) override;

  bool has_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status destroy_window(std::string_view label) override;
  Result<Size> window_outer_size(std::string_view label) override;
  Status move_window(std::string_view label, int x, int y) override;
  Status set_window_icon(std::string_view label, const std::optional<std::string>& image) override;
  std::optional<Monitor> primary_monitor() override;

  bool has_tray() override;
  bool tray_shown() override;
  Status set_tray_item_text(std::string_view item, std::string_view text) override;
  Status set_tray_item_checked(std::string_view item, bool checked) override;
  Status set_tray_icon(const std::filesystem::path& png) override;
  Status set_tray_tooltip(std::string_view text) override;

  Status register_shortcut(std::string_view accelerator, std::function<void()> on_press) override;
  Status unregister_shortcut(std::string_view accelerator) override;
  bool is_shortcut_registered(std::string_view accelerator) override;

  Status notify(std::string_view title, std::string_view body) override;
  Keyring& keyring() override;
  Status set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() override;
  Status open_url(std::string_view url) override;
  Result<bool> ask(std::string_view title, std::string_view message, std::string_view yes,
                   std::string_view no) override;

  std::optional<std::filesystem::path> data_dir() override;
  std::optional<std::filesystem::path> log_dir() override;
  std::optional<std::filesystem::path> home_dir() override;
  void restart() override;
  void exit(int code) override;

  // ---- for tests and the benchmark (main thread) ----
  WebKitWebView* web_view(std::string_view label);
  GtkWindow* window(std::string_view label);
  GtkMenu* tray_menu();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::platform::gtk
