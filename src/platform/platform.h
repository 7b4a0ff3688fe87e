#pragma once
// The seam between the application and the desktop: everything the program asks of windows,
// the tray, shortcuts, notifications, the keychain, launch at login, the browser and the
// folders goes through `App`, "the application handle". The real Linux side lives in gtk/;
// tests use tests/support/fake_platform.h, which records every call.
//
// Threads: every method may be called from any thread unless it says otherwise; the GTK side
// hops to the main thread itself. The handle keeps nothing of the application's own: the
// shared state and the subsystems are given to whoever uses them (state/subsystems.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kelo {
class Runtime;
class Clock;
}  // namespace kelo

namespace kelo::platform {

inline constexpr std::string_view kIdentifier = "com.voruvudezivev.kelo";

// One generic secret per (service, account), as the desktop's secret store keeps it.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // nullopt = nothing stored; a failure = the store could not be asked (locked, no service).
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;
  virtual Status write(std::string_view service, std::string_view account,
                       std::string_view secret) = 0;
  // A missing item is success.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

struct Size {
  int width = 0;
  int height = 0;
};
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;  // physical pixels
  int height = 0;
  double scale = 1.0;
};

// A window as the configuration defines it.
struct WindowDefinition {
  std::string label;
  bool visible = false;  // as configured; set-up decides the visibility it creates with
};

// Straight RGBA pixels, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Image&) const = default;
};

struct TrayItem {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool checked = false;
  std::string accelerator;  // shown next to the text, in the shell's syntax; empty = none

  bool operator==(const TrayItem&) const = default;
  static TrayItem item(std::string id, std::string text, std::string accelerator = {}) {
    return {Kind::Item, std::move(id), std::move(text), false, std::move(accelerator)};
  }
  static TrayItem check(std::string id, std::string text, bool checked) {
    return {Kind::Check, std::move(id), std::move(text), checked, {}};
  }
  static TrayItem separator() { return {Kind::Separator, {}, {}, false, {}}; }
};

struct TrayDescription {
  std::string id = "kelo";
  std::filesystem::path icon;  // a PNG file; empty = the configuration's default window icon
  std::string tooltip;         // where the tray has no tooltips, the indicator's title
  std::vector<TrayItem> menu;
  // The item that a middle click on the icon chooses (a tray that cannot hear a left click).
  std::string secondary_activate_item;
  // Called on the main thread with the id of the chosen item; not called when a check mark
  // is changed through set_tray_item_checked.
  std::function<void(std::string_view id)> on_select;
};

// The one answer to a page's command. Copies share the answer: the first of resolve,
// resolve_bytes and reject wins and later ones are ignored. Callable from any thread. A command
// whose every copy is dropped without an answer is rejected, so the page never waits for ever.
class Responder {
 public:
  // How the desktop hands the answer to the page; it keeps the first answer only.
  class Channel {
   public:
    virtual ~Channel() = default;
    virtual void resolve(const Json& value) = 0;
    // Raw bytes reach the page as an ArrayBuffer.
    virtual void resolve_bytes(std::span<const std::uint8_t> bytes) = 0;
    virtual void reject(std::string_view text) = 0;
    virtual bool answered() const = 0;
  };

  explicit Responder(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  void resolve(const Json& value) const { channel_->resolve(value); }
  void resolve_bytes(std::span<const std::uint8_t> bytes) const { channel_->resolve_bytes(bytes); }
  void reject(std::string_view text) const { channel_->reject(text); }
  bool answered() const { return channel_->answered(); }

 private:
  std::shared_ptr<Channel> channel_;
};

// A page's command.
struct Invocation {
  std::string name;
  Json args;           // the page's argument object ({} when it sent none)
  std::string window;  // the calling window's label
  Responder responder;
};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::CloseRequested;
  // For CloseRequested: keep the window (it is neither closed nor destroyed).
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

class App {
 public:
  virtual ~App() = default;

  // ---- start-up hooks, installed before the event loop runs; called on the main thread ----
  // Runs once when the event loop is ready. A failure ends the application with
  // "Failed to setup app: {}" and exit code 1.
  virtual void on_ready(std::function<Status()> setup) = 0;
  // Each page command. Return false for a name that is not a command: the page's call is then
  // rejected with "Command {name} not found". Built-in "plugin:…" commands never reach it.
  virtual void set_command_handler(std::function<bool(Invocation)> handler) = 0;
  virtual void on_window_event(std::function<void(WindowEvent&)> handler) = 0;
  // A second launch of the program; its arguments are not passed on.
  virtual void on_second_instance(std::function<void()> handler) = 0;

  // ---- runtime ----
  virtual Runtime& runtime() = 0;
  virtual Clock& clock() = 0;
  // Queues `fn` on the main thread; never runs it inline.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // ---- events to the page ----
  virtual Status emit(std::string_view event, const Json& payload) = 0;  // every window
  virtual Status emit_to(std::string_view window, std::string_view event, const Json& payload) = 0;

  // ---- building, by set-up (main thread) ----
  // The process's arguments, the program path first, as raw bytes.
  virtual std::vector<std::string> args() = 0;
  // The configuration's windows, in its order.
  virtual std::vector<WindowDefinition> window_definitions() = 0;
  // Creates the window from its definition (title, page, size, decorations and every other
  // setting as configured), overriding only whether it starts visible.
  virtual Status create_window(std::string_view label, bool visible) = 0;
  // The configuration's default window icon, or none.
  virtual std::optional<Image> default_window_icon() = 0;
  // The tray icon with its menu, once. Without a tray host on the desktop it appears when one
  // starts.
  virtual Status create_tray(TrayDescription tray) = 0;

  // ---- windows, by label ("main", "overlay", "splash") ----
  virtual bool has_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status destroy_window(std::string_view label) = 0;
  virtual Result<Size> window_outer_size(std::string_view label) = 0;
  virtual Status move_window(std::string_view label, int x, int y) = 0;  // physical pixels
  // The window's icon from encoded image bytes (the formats the desktop decodes); none puts the
  // default window icon back. Bytes that do not decode fail and leave the icon as it is.
  virtual Status set_window_icon(std::string_view label,
                                 const std::optional<std::string>& image) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // ---- tray ----
  virtual bool has_tray() = 0;
  // Whether a tray host (a panel) is there to show the tray icon now. Without one the tray's
  // menu, Quit included, is out of reach.
  virtual bool tray_shown() { return has_tray(); }
  virtual Status set_tray_item_text(std::string_view item, std::string_view text) = 0;
  virtual Status set_tray_item_checked(std::string_view item, bool checked) = 0;
  virtual Status set_tray_icon(const std::filesystem::path& png) = 0;
  virtual Status set_tray_tooltip(std::string_view text) = 0;

  // ---- global shortcuts, in the shell's syntax ("CommandOrControl+Shift+Space") ----
  virtual Status register_shortcut(std::string_view accelerator,
                                   std::function<void()> on_press) = 0;
  virtual Status unregister_shortcut(std::string_view accelerator) = 0;
  virtual bool is_shortcut_registered(std::string_view accelerator) = 0;

  // ---- desktop services ----
  // Shows a desktop notification; fails when no notification service runs or it refuses.
  // Blocks for bus round trips: never call it on the main thread.
  virtual Status notify(std::string_view title, std::string_view body) = 0;
  virtual Keyring& keyring() = 0;
  virtual Status set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() = 0;
  // Opens an http(s) address in the default browser (no shell involved).
  virtual Status open_url(std::string_view url) = 0;
  // A modal yes/no question; blocks the caller (never call it on the main thread).
  virtual Result<bool> ask(std::string_view title, std::string_view message, std::string_view yes,
                           std::string_view no) = 0;

  // ---- folders and process ----
  virtual std::optional<std::filesystem::path> data_dir() = 0;  // the application-data folder
  virtual std::optional<std::filesystem::path> log_dir() = 0;
  virtual std::optional<std::filesystem::path> home_dir() = 0;  // the user's home folder
  virtual void restart() = 0;
  virtual void exit(int code) = 0;
};

}  // namespace kelo::platform
