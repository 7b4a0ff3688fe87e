#pragma once
// The GTK application's private parts, shared by the files that implement it, one concern each:
//
//   gtk_app.cpp        the application as composition: start-up, the event loop, quitting,
//                      the folders, launch at login and the browser
//   windows.cpp        windows and their web views, and the main-thread plumbing they use
//   scheme.cpp         the kelo://app/ scheme that serves the compiled-in page
//   bridge.cpp         the page bridge: commands in (Responder), events out
//   tray.cpp           the tray indicator, its menu and its icon files
//   shortcuts.cpp      global shortcuts
//   notifications.cpp  desktop notifications
//   dialogs.cpp        modal questions
//   automation.cpp     remote control by a test harness (WebDriver), off by default
//
// A new concern (for example a remote-control endpoint for automated tests) gets a file of its
// own and, where it needs state, a section in `GtkApp::Impl` below.
//
// Threads: GTK and WebKit objects are touched on the main thread only (`on_main_thread`); the
// helpers `post` and `Impl::on_main` carry work there from other threads.
//
// Not part of the seam: only src/platform/gtk/*.cpp include this header.

// Our own headers come first: Xlib (through gdkx.h) defines a macro `Status` that would replace
// our type of that name.
#include "platform/gtk/gtk_app.h"
// clang-format off
#include "platform/accelerator.h"
#include "platform/gtk/autostart.h"
#include "platform/gtk/holders.h"
#include "platform/gtk/instance.h"
#include "platform/gtk/page_assets.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/threads.h"
// clang-format on

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// Xlib names its status type with a macro that would replace ours.
#undef Status

extern "C" GResource* kelo_shell_get_resource(void);

namespace kelo::platform::gtk {

constexpr std::string_view kTarget = "kelo_desktop_lib::desktop";
constexpr const char* kScheme = "kelo";
constexpr const char* kAppHost = "app";
constexpr const char* kChannel = "kelo";
// The name a panel's tray host owns on the session bus.
constexpr const char* kTrayHost = "org.kde.StatusNotifierWatcher";
constexpr auto kMainWaitLimit = std::chrono::seconds(10);
// How long quitting waits for background jobs to end once asked to stop.
constexpr auto kStopLimit = std::chrono::milliseconds(1500);

// The thread that runs the GTK loop, set by run().
using threads::on_main_thread;

// Queues `fn` on the GLib default context; never runs it inline.
inline void post(std::function<void()> fn) {
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<Task*>(data))();
        } catch (const std::exception& e) {
          log::error(kTarget, "main-thread task failed: {}", e.what());
        } catch (...) {
          log::error(kTarget, "main-thread task failed");
        }
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(fn)), [](gpointer data) { delete static_cast<Task*>(data); });
}

// True for pages of the application's own origin, kelo://app.
inline bool is_app_origin(const char* uri) {
  if (!uri) return false;
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme && host && g_ascii_strcasecmp(scheme, kScheme) == 0 &&
            g_ascii_strcasecmp(host, kAppHost) == 0 && g_uri_get_port(parsed) == -1 &&
            g_uri_get_userinfo(parsed) == nullptr;
  return ok;
}

inline bool is_web_address(std::string_view url) {
  g_autoptr(GUri) parsed = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme &&
            (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
            host && *host;
  return ok;
}

// Event names: letters, digits, "-", "/", ":" and "_".
inline bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

inline Unexpected<Failure> invalid_args(std::string_view key, std::string_view command,
                                        std::string_view why) {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, why));
}

inline std::string shell_text(const char* path) {
  g_autoptr(GBytes) bytes = g_resource_lookup_data(kelo_shell_get_resource(), path,
                                                   G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
}

inline std::optional<std::filesystem::path> app_folder(const char* base,
                                                       std::string_view identifier) {
  if (!base || !*base || !g_path_is_absolute(base)) return std::nullopt;
  return std::filesystem::path(base) / std::string(identifier);
}

inline std::filesystem::path own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

// Whether the command line asks for automation, and whether a harness is there to allow it.
enum class AutomationRequest { Off, On, Refused };
AutomationRequest automation_request(const std::vector<std::string>& args);

struct GtkApp::Impl {
  struct View {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;  // owned by GTK until destroyed
    WebKitWebView* web_view = nullptr;
    Ref<WebKitUserContentManager> content;
    // What every call of this window's bridge script carries (see bridge.js).
    std::string call_secret;
    // event -> eventId -> the page's callback id
    std::map<std::string, std::map<std::uint64_t, std::uint64_t>, std::less<>> listeners;
  };

  struct PendingEvent {
    std::optional<std::string> window;
    std::string event;
    std::string payload;  // JSON text
  };

  struct Shortcut {
    std::string keystring;
    std::function<void()> on_press;
  };

  struct PendingAsk {
    std::promise<Result<bool>> answer;
    bool done = false;
  };

  GtkApp* self = nullptr;
  const config::AppConfig& config;
  Keyring& keyring;
  Options options;
  Runtime runtime{4, 8};

  std::function<Status()> setup;
  std::function<bool(Invocation)> command_handler;
  std::function<void(WindowEvent&)> window_event_handler;
  std::function<void()> second_instance_handler;
  std::function<void(std::string_view)> page_loaded_handler;

  std::vector<std::string> process_args;
  bool automation = false;  // driven by a test harness; see automation.cpp
  std::atomic<bool> running{false};
  int exit_code = 0;
  std::atomic<bool> restart_requested{false};
  std::unique_ptr<InstanceGuard> instance;

  Ref<WebKitWebContext> web_context;
  WebKitWebView* first_view = nullptr;  // the related view of a shared web process
  std::string bridge_source;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;  // main thread
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;  // the windows that exist, for any thread
  std::uint64_t next_event_id = 1;

  std::mutex events_mutex;
  std::deque<PendingEvent> events;
  bool drain_scheduled = false;

  // The tray is described once; its indicator exists only while a tray host (a panel's
  // StatusNotifierWatcher) is on the bus, and is made again from the description when one
  // appears. The icon and title kept here are the latest asked for.
  Ref<AppIndicator> indicator;
  std::string tray_id;
  std::filesystem::path tray_icon;
  std::string tray_title;
  std::string tray_secondary_item;
  guint tray_host_watch = 0;
  bool warned_no_tray_host = false;
  std::atomic<bool> tray_host_present{false};  // set by the bus watch
  Ref<GtkWidget> menu;                         // sunk: ours until destroyed
  std::map<std::string, GtkWidget*, std::less<>> tray_items;
  std::function<void(std::string_view)> on_tray_select;
  bool updating_tray = false;
  std::atomic<bool> tray_ready{false};

  std::mutex shortcuts_mutex;
  std::map<std::string, Shortcut, std::less<>> shortcuts;  // by the shell's text

  std::mutex notify_mutex;
  bool notify_ready = false;

  std::mutex asks_mutex;
  std::list<std::shared_ptr<PendingAsk>> asks;

  Impl(GtkApp* app, const config::AppConfig& cfg, Keyring& ring, Options opts)
      : self(app), config(cfg), keyring(ring), options(std::move(opts)) {
    if (!options.page) options.page = page_resource();
    if (options.page_root.empty()) options.page_root = std::string(kPageRoot);
    if (options.executable.empty()) options.executable = own_executable();
    bridge_source = shell_text("/com/voruvudezivev/kelo/shell/bridge.js");
  }

  // ---- main-thread plumbing ----

  template <class T>
  Result<T> on_main(std::function<Result<T>()> fn) {
    if (on_main_thread()) return fn();
    if (!running.load()) return fail("Kelo's windows are not running.");
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post([fn = std::move(fn), promise] { promise->set_value(fn()); });
    if (future.wait_for(kMainWaitLimit) != std::future_status::ready)
      return fail("The window system did not answer.");
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail("Kelo's windows are not running.");
    }
  }

  // Runs `action` now on the main thread, or queues it from another thread after checking
  // that the window exists.
  Status window_action(std::string_view label, std::function<Status(View&)> action);

  static Unexpected<Failure> missing_window(std::string_view label);

  View* find(std::string_view label);

  bool has_label(std::string_view label) const;

  // ---- the page scheme ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept;

  void serve(WebKitURISchemeRequest* request);

  // ---- windows ----

  void create_context();

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept;

  WebKitSettings* make_settings(const config::WindowDef& def);

  Status create_window(const config::WindowDef& def, bool visible);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept;

  static void on_destroy(GtkWidget*, gpointer data) noexcept;

  void window_event(WindowEvent& event) noexcept;

  // Drops a window whose widgets GTK is destroying.
  void forget(const std::string& label);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) noexcept;

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept;

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept;

  static void on_crashed(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                         gpointer data) noexcept;

  // ---- the bridge ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) noexcept;

  void handle_message(View& v, JSCValue* value, WebKitScriptMessageReply* reply);

  // The shell's own commands: subscriptions to events.
  Result<Json> builtin(View& v, const std::string& name, const Json& args);

  // ---- events ----

  Status queue_event(std::optional<std::string> window, std::string_view event,
                     const Json& payload);

  void drain_events();

  void deliver(View& v, const PendingEvent& e);

  // ---- tray ----

  Status create_tray(TrayDescription tray);

  static void on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*,
                                    gpointer data) noexcept;

  static void on_tray_host_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept;

  Status make_indicator();

  static void on_menu_activate(GtkMenuItem* item, gpointer data) noexcept;

  Status tray_action(std::function<Status()> action);

  GtkWidget* tray_item(std::string_view id);

  // ---- shortcuts ----

  static void on_key(const char* keystring, void* data);

  // ---- notifications ----

  // Whether something serves desktop notifications now (or can be started by the bus).
  static bool notification_service_available();

  // ---- dialogs ----

  void show_question(std::shared_ptr<PendingAsk> pending, std::string title, std::string message,
                     std::string yes, std::string no);

  static void on_question_response(GtkDialog* dialog, gint response, gpointer data) noexcept;

  void settle(const std::shared_ptr<PendingAsk>& pending, Result<bool> answer);

  // ---- browser ----

  Status open(std::string_view url);

  // ---- automation ----

  void enable_automation();

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) noexcept;

  static WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer data) noexcept;

  static void on_automation_close(WebKitWebView*, gpointer data) noexcept;

  // ---- shutdown ----

  // Ends the runtime's work before the windows go: no new jobs, timers cancelled, long jobs
  // asked to stop. Jobs still running may be waiting for the main thread, so the loop keeps
  // turning while they finish. False when some job did not end within `limit`.
  bool stop_background_work(std::chrono::steady_clock::duration limit);
  // SIGTERM or SIGINT arrived during this run (any thread).
  static bool quit_signalled();

  void shut_down();
};

}  // namespace kelo::platform::gtk
