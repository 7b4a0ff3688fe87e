#include "platform/gtk/gtk_app.h"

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

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// Xlib names its status type with a macro that would replace ours.
#undef Status

#include "platform/gtk/accelerator.h"
#include "platform/gtk/autostart.h"
#include "platform/gtk/instance.h"
#include "platform/gtk/page_assets.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/runtime.h"

extern "C" GResource* kelo_shell_get_resource(void);

namespace kelo::platform::gtk {

namespace {

constexpr std::string_view kTarget = "kelo_desktop_lib::desktop";
constexpr const char* kScheme = "kelo";
constexpr const char* kAppHost = "app";
constexpr const char* kChannel = "kelo";
constexpr auto kMainWaitLimit = std::chrono::seconds(10);

// The thread that runs the GTK loop; set by run().
std::atomic<std::thread::id> g_main_thread{};

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Queues `fn` on the GLib default context; never runs it inline.
void post(std::function<void()> fn) {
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
bool is_app_origin(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme && host && g_ascii_strcasecmp(scheme, kScheme) == 0 &&
            g_ascii_strcasecmp(host, kAppHost) == 0 && g_uri_get_port(parsed) == -1 &&
            g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

bool is_web_address(std::string_view url) {
  GUri* parsed = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 ||
                       g_ascii_strcasecmp(scheme, "https") == 0) &&
            host && *host;
  g_uri_unref(parsed);
  return ok;
}

// Event names: letters, digits, "-", "/", ":" and "_".
bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

Unexpected<Failure> invalid_args(std::string_view key, std::string_view command,
                                 std::string_view why) {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, why));
}

std::string shell_text(const char* path) {
  GBytes* bytes = g_resource_lookup_data(kelo_shell_get_resource(), path,
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

std::optional<std::filesystem::path> app_folder(const char* base, std::string_view identifier) {
  if (!base || !*base || !g_path_is_absolute(base)) return std::nullopt;
  return std::filesystem::path(base) / std::string(identifier);
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

}  // namespace

// ---- Responder ------------------------------------------------------------------------------

struct Responder::State {
  std::atomic<bool> answered{false};
  WebKitScriptMessageReply* reply = nullptr;  // touched only on the main thread
  JSCContext* context = nullptr;
  std::string command;

  State(WebKitScriptMessageReply* r, JSCContext* c, std::string name)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))),
        command(std::move(name)) {}

  ~State() {
    if (!answered.exchange(true)) {
      log::warn(kTarget, "command {} ended without an answer", command);
      send(reply, context, json::dump(Json{{"err", "Kelo couldn't finish that. Please try again."}}));
    } else {
      release(reply, context);
    }
  }

  // Hands `text` to the page and releases the reply (main thread; queued from other threads).
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
    auto deliver = [reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) {
      deliver();
    } else {
      post(std::move(deliver));
    }
  }

  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto drop = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) {
      drop();
    } else {
      post(std::move(drop));
    }
  }

  void answer(std::string text) {
    if (answered.exchange(true)) {
      log::warn(kTarget, "command {} answered twice; the second answer is dropped", command);
      return;
    }
    // Keep our own references for the delivery; the destructor then only releases.
    send(webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)),
         std::move(text));
  }
};

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

void Responder::resolve(const Json& value) const { state_->answer(json::dump(Json{{"ok", value}})); }

void Responder::resolve_bytes(std::span<const std::uint8_t> bytes) const {
  char* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::string text = json::dump(Json{{"bytes", encoded}});
  g_free(encoded);
  state_->answer(std::move(text));
}

void Responder::reject(std::string_view text) const {
  state_->answer(json::dump(Json{{"err", std::string(text)}}));
}

bool Responder::answered() const { return state_->answered.load(); }

// ---- the application ------------------------------------------------------------------------

struct GtkApp::Impl {
  struct View {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;  // owned by GTK until destroyed
    WebKitWebView* web_view = nullptr;
    WebKitUserContentManager* content = nullptr;  // our reference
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
  std::atomic<bool> running{false};
  int exit_code = 0;
  std::atomic<bool> restart_requested{false};
  std::unique_ptr<InstanceGuard> instance;

  WebKitWebContext* web_context = nullptr;
  WebKitWebView* first_view = nullptr;  // the related view of a shared web process
  std::string bridge_source;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;  // main thread
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;  // the windows that exist, for any thread
  std::uint64_t next_event_id = 1;

  std::mutex events_mutex;
  std::deque<PendingEvent> events;
  bool drain_scheduled = false;

  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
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
  Status window_action(std::string_view label, std::function<Status(View&)> action) {
    if (on_main_thread()) {
      View* v = find(label);
      if (!v) return missing_window(label);
      return action(*v);
    }
    if (!has_label(label)) return missing_window(label);
    post([this, label = std::string(label), action = std::move(action)] {
      if (View* v = find(label)) {
        auto status = action(*v);
        if (!status) log::warn(kTarget, "window {}: {}", label, status.error().sentence);
      }
    });
    return ok_status();
  }

  static Unexpected<Failure> missing_window(std::string_view label) {
    return fail(fmt::format("There is no window \"{}\".", label));
  }

  View* find(std::string_view label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }

  bool has_label(std::string_view label) const {
    std::lock_guard lock(labels_mutex);
    return labels.count(label) > 0;
  }

  // ---- the page scheme ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    try {
      impl->serve(request);
    } catch (...) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    }
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_origin(uri)) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of Kelo", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = resolve_asset(options.page, options.page_root, path ? path : "");
    if (!asset) {
      log::error(kTarget, "page: {}", asset.error().detail);
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                          asset.error().sentence.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    gsize size = g_bytes_get_size(asset->bytes.get());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(asset->bytes.get());
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (asset->html) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  config::policy_for_html(config).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- windows ----

  void create_context() {
    web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    g_signal_connect(web_context, "download-started", G_CALLBACK(&Impl::on_download), nullptr);
  }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
    webkit_download_cancel(download);  // the page has nothing to download
  }

  WebKitSettings* make_settings(const config::WindowDef& def) {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_enable_javascript(s, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    webkit_settings_set_enable_developer_extras(s, def.devtools ? TRUE : FALSE);
    webkit_settings_set_enable_webgl(s, TRUE);
    webkit_settings_set_hardware_acceleration_policy(
        s, options.hardware_acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                         : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (const char* debug = g_getenv("KELO_DEBUG"); debug && std::string_view(debug) == "1")
      webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
    return s;
  }

  Status create_window(const config::WindowDef& def, bool visible) {
    if (find(def.label)) return fail(fmt::format("The window \"{}\" exists already.", def.label));
    auto v = std::make_unique<View>();
    v->impl = this;
    v->label = def.label;

    v->content = webkit_user_content_manager_new();
    const char* allow[] = {"kelo://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(v->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(v->content, kChannel,
                                                                           nullptr);
    g_signal_connect(v->content, "script-message-with-reply-received::kelo",
                     G_CALLBACK(&Impl::on_script_message), v.get());

    WebKitSettings* settings = make_settings(def);
    GObject* object = nullptr;
    if (options.shared_web_process && first_view) {
      object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view,
                                     "user-content-manager", v->content, "settings", settings,
                                     nullptr));
    } else {
      object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                     "user-content-manager", v->content, "settings", settings,
                                     nullptr));
    }
    g_object_unref(settings);
    v->web_view = WEBKIT_WEB_VIEW(object);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    v->window = win;
    GtkWindow* w = GTK_WINDOW(win);
    gtk_window_set_title(w, def.title.c_str());
    gtk_window_set_default_size(w, def.width, def.height);
    if (!def.resizable) {
      gtk_widget_set_size_request(win, def.width, def.height);
    } else if (def.min_width || def.min_height) {
      gtk_widget_set_size_request(win, def.min_width.value_or(-1), def.min_height.value_or(-1));
    }
    gtk_window_set_resizable(w, def.resizable);
    gtk_window_set_decorated(w, def.decorations);
    gtk_window_set_deletable(w, def.closable);
    gtk_window_set_keep_above(w, def.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, def.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, def.skip_taskbar);
    gtk_window_set_accept_focus(w, def.focusable);
    gtk_window_set_focus_on_map(w, def.focus);
    if (def.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (def.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(win);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(v->web_view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v->web_view));
    gtk_widget_show(GTK_WIDGET(v->web_view));

    g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::on_delete), v.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&Impl::on_destroy), v.get());
    g_signal_connect(v->web_view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), v.get());
    g_signal_connect(v->web_view, "create", G_CALLBACK(&Impl::on_create), v.get());
    g_signal_connect(v->web_view, "load-changed", G_CALLBACK(&Impl::on_load_changed), v.get());
    g_signal_connect(v->web_view, "web-process-terminated", G_CALLBACK(&Impl::on_crashed), v.get());

    if (!first_view) first_view = v->web_view;
    std::string url = fmt::format("{}://{}/{}", kScheme, kAppHost, def.url);
    webkit_web_view_load_uri(v->web_view, url.c_str());
    if (visible) gtk_widget_show(win);

    {
      std::lock_guard lock(labels_mutex);
      labels.insert(def.label);
    }
    views.emplace(def.label, std::move(v));
    return ok_status();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* v = static_cast<View*>(data);
    WindowEvent event{v->label, WindowEventKind::CloseRequested};
    v->impl->window_event(event);
    return event.close_prevented ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) noexcept {
    auto* v = static_cast<View*>(data);
    Impl* impl = v->impl;
    std::string label = v->label;
    impl->forget(label);
    WindowEvent event{label, WindowEventKind::Destroyed};
    impl->window_event(event);
  }

  void window_event(WindowEvent& event) noexcept {
    try {
      if (window_event_handler) window_event_handler(event);
    } catch (...) {
      log::error(kTarget, "window-event handler failed");
    }
  }

  // Drops a window whose widgets GTK is destroying.
  void forget(const std::string& label) {
    auto it = views.find(label);
    if (it == views.end()) return;
    View* v = it->second.get();
    g_signal_handlers_disconnect_by_data(v->content, v);
    g_signal_handlers_disconnect_by_data(v->web_view, v);
    g_signal_handlers_disconnect_by_data(v->window, v);
    if (first_view == v->web_view) first_view = nullptr;
    g_object_unref(v->content);
    {
      std::lock_guard lock(labels_mutex);
      labels.erase(label);
    }
    views.erase(it);
    if (!first_view && !views.empty()) first_view = views.begin()->second->web_view;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) noexcept {
    auto* v = static_cast<View*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    if (!v->impl->options.navigation_guard) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A link the page did not handle goes to the browser; every other way off the app's
    // origin (scripts, forms, redirects, drops) is simply refused.
    bool link = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                webkit_navigation_action_get_navigation_type(action) ==
                    WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (link && uri && is_web_address(uri)) {
      auto status = v->impl->open(uri);
      if (!status) log::warn(kTarget, "open browser: {}", status.error().sentence);
    } else {
      log::warn(kTarget, "window {}: refused to leave Kelo for {}", v->label, uri ? uri : "");
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept {
    return nullptr;  // no page opens windows of its own
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* v = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document: the old one's subscriptions are gone with it.
      v->listeners.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
      try {
        if (v->impl->page_loaded_handler) v->impl->page_loaded_handler(v->label);
      } catch (...) {
        log::error(kTarget, "page-loaded handler failed");
      }
    }
  }

  static void on_crashed(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                         gpointer data) noexcept {
    auto* v = static_cast<View*>(data);
    log::error(kTarget, "window {}: the page's process ended ({}); reloading", v->label,
               static_cast<int>(reason));
    v->listeners.clear();
    webkit_web_view_reload(web_view);
  }

  // ---- the bridge ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) noexcept {
    auto* v = static_cast<View*>(data);
    try {
      v->impl->handle_message(*v, value, reply);
    } catch (const std::exception& e) {
      log::error(kTarget, "bridge: {}", e.what());
    } catch (...) {
      log::error(kTarget, "bridge failed");
    }
    return TRUE;
  }

  void handle_message(View& v, JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string name = "(unreadable)";
    Json arguments = Json::object();
    bool readable = false;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      auto parsed = json::parse(text ? text : "");
      g_free(text);
      if (parsed && parsed->is_object() && parsed->contains("cmd") && (*parsed)["cmd"].is_string()) {
        name = (*parsed)["cmd"].get<std::string>();
        if (parsed->contains("args") && !(*parsed)["args"].is_null()) arguments = (*parsed)["args"];
        readable = true;
      }
    }
    Responder responder(std::make_shared<Responder::State>(reply, jsc_value_get_context(value), name));
    if (!readable) {
      responder.reject("Kelo couldn't read that command.");
      return;
    }

    bool from_app = is_app_origin(webkit_web_view_get_uri(v.web_view));
    if (auto allowed = config.permissions.check(name, v.label, from_app); !allowed) {
      log::warn(kTarget, "window {}: {}", v.label, allowed.error().sentence);
      responder.reject(allowed.error().sentence);
      return;
    }

    if (name.rfind("plugin:", 0) == 0) {
      Result<Json> answer = builtin(v, name, arguments);
      if (answer) {
        responder.resolve(*answer);
      } else {
        responder.reject(answer.error().sentence);
      }
      return;
    }

    bool handled = false;
    if (command_handler) {
      try {
        handled = command_handler(Invocation{name, arguments, v.label, responder});
      } catch (const std::exception& e) {
        log::error(kTarget, "command {} failed: {}", name, e.what());
        if (!responder.answered()) responder.reject("Something went wrong.");
        return;
      }
    }
    if (!handled && !responder.answered()) responder.reject(fmt::format("Command {} not found", name));
  }

  // The shell's own commands: subscriptions to events.
  Result<Json> builtin(View& v, const std::string& name, const Json& args) {
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
      std::string command = name.substr(name.find('|') + 1);
      if (!args.is_object()) return invalid_args("event", command, "expected an object");
      if (!args.contains("event")) return invalid_args("event", command, fmt::format("command {} missing required key event", command));
      const Json& event = args["event"];
      if (!event.is_string() || !is_event_name(event.get_ref<const std::string&>()))
        return invalid_args("event", command, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
      const std::string& event_name = event.get_ref<const std::string&>();
      if (command == "listen") {
        if (!args.contains("handler")) return invalid_args("handler", command, fmt::format("command {} missing required key handler", command));
        const Json& handler = args["handler"];
        if (!handler.is_number_unsigned() && !(handler.is_number_integer() && handler.get<std::int64_t>() >= 0))
          return invalid_args("handler", command, "expected a callback id");
        std::uint64_t event_id = next_event_id++;
        v.listeners[event_name][event_id] = handler.get<std::uint64_t>();
        return Json(event_id);
      }
      if (!args.contains("eventId")) return invalid_args("eventId", command, fmt::format("command {} missing required key eventId", command));
      const Json& id = args["eventId"];
      if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0))
        return invalid_args("eventId", command, "expected an event id");
      if (auto it = v.listeners.find(event_name); it != v.listeners.end()) {
        it->second.erase(id.get<std::uint64_t>());
        if (it->second.empty()) v.listeners.erase(it);
      }
      return Json(nullptr);
    }
    return fail(fmt::format("Command {} not found", name));
  }

  // ---- events ----

  Status queue_event(std::optional<std::string> window, std::string_view event, const Json& payload) {
    if (!is_event_name(event)) return fail(fmt::format("\"{}\" isn't a valid event name.", event));
    if (window && !has_label(*window)) return missing_window(*window);
    PendingEvent pending{std::move(window), std::string(event), json::dump(payload)};
    bool schedule = false;
    {
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(pending));
      schedule = !drain_scheduled;
      drain_scheduled = true;
    }
    if (schedule) post([this] { drain_events(); });
    return ok_status();
  }

  void drain_events() {
    std::deque<PendingEvent> batch;
    {
      std::lock_guard lock(events_mutex);
      batch.swap(events);
      drain_scheduled = false;
    }
    for (const auto& e : batch) {
      for (auto& [label, v] : views) {
        if (e.window && *e.window != label) continue;
        deliver(*v, e);
      }
    }
  }

  void deliver(View& v, const PendingEvent& e) {
    auto it = v.listeners.find(e.event);
    if (it == v.listeners.end() || it->second.empty()) return;
    Json pairs = Json::array();
    for (auto [event_id, callback_id] : it->second) pairs.push_back(Json::array({event_id, callback_id}));
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(e.event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(e.payload.c_str()));
    g_variant_builder_add(&builder, "{sv}", "pairs", g_variant_new_string(json::dump(pairs).c_str()));
    static constexpr std::string_view kBody =
        "if (window.__keloBridge) window.__keloBridge.deliver(event, payload, pairs);";
    // The payload travels as an argument, never as part of the script's text.
    webkit_web_view_call_async_javascript_function(
        v.web_view, kBody.data(), static_cast<gssize>(kBody.size()), g_variant_builder_end(&builder),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- tray ----

  Status create_tray(TrayDescription tray) {
    if (indicator) return fail("The tray icon exists already.");
    std::filesystem::path icon = tray.icon;
    if (icon.empty()) {
      auto written = self->write_icon_png("kelo", config.default_icon.width,
                                          config.default_icon.height, config.default_icon.rgba);
      if (!written) return unexpected(std::move(written).error());
      icon = *written;
    }
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : tray.menu) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case TrayItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case TrayItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case TrayItem::Kind::Item:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      if (item.kind != TrayItem::Kind::Separator) {
        if (item.id.empty() || tray_items.count(item.id)) {
          gtk_widget_destroy(widget);
          return fail(fmt::format("The tray item \"{}\" has no id of its own.", item.text));
        }
        if (!item.accelerator.empty()) {
          auto parsed = parse_accelerator(item.accelerator);
          guint key = 0;
          GdkModifierType mods{};
          if (parsed) gtk_accelerator_parse(parsed->gtk().c_str(), &key, &mods);
          if (key != 0) {
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
            if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
          }
        }
        g_object_set_data_full(G_OBJECT(widget), "kelo-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_menu_activate), this);
        tray_items[item.id] = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show(widget);
    }
    on_tray_select = std::move(tray.on_select);

    std::string dir = icon.parent_path().string();
    std::string name = icon.stem().string();
    indicator = app_indicator_new_with_path(tray.id.c_str(), name.c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!indicator) return fail("Kelo couldn't create its tray icon.");
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator, tray.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    if (!tray.secondary_activate_item.empty()) {
      if (auto it = tray_items.find(tray.secondary_activate_item); it != tray_items.end())
        app_indicator_set_secondary_activate_target(indicator, it->second);
    }
    tray_ready = true;
    return ok_status();
  }

  static void on_menu_activate(GtkMenuItem* item, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    if (impl->updating_tray) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelo-id"));
    if (!id) return;
    try {
      if (impl->on_tray_select) impl->on_tray_select(id);
    } catch (...) {
      log::error(kTarget, "tray handler failed for {}", id);
    }
  }

  Status tray_action(std::function<Status()> action) {
    if (on_main_thread()) return action();
    if (!tray_ready) return fail("Kelo has no tray icon.");
    post([action = std::move(action)] {
      auto status = action();
      if (!status) log::warn(kTarget, "tray: {}", status.error().sentence);
    });
    return ok_status();
  }

  GtkWidget* tray_item(std::string_view id) {
    auto it = tray_items.find(id);
    return it == tray_items.end() ? nullptr : it->second;
  }

  // ---- shortcuts ----

  static void on_key(const char* keystring, void* data) {
    auto* impl = static_cast<Impl*>(data);
    std::function<void()> callback;
    {
      std::lock_guard lock(impl->shortcuts_mutex);
      for (const auto& [text, shortcut] : impl->shortcuts) {
        if (shortcut.keystring == keystring) callback = shortcut.on_press;
      }
    }
    try {
      if (callback) callback();
    } catch (...) {
      log::error(kTarget, "shortcut handler failed for {}", keystring);
    }
  }

  // ---- notifications ----

  // Whether something serves desktop notifications now (or can be started by the bus).
  static bool notification_service_available() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    auto ask_bus = [bus](const char* method, GVariant* params) -> GVariant* {
      return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", method, params, nullptr,
                                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    };
    bool found = false;
    if (GVariant* owned = ask_bus("NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"))) {
      gboolean has = FALSE;
      g_variant_get(owned, "(b)", &has);
      found = has;
      g_variant_unref(owned);
    }
    if (!found) {
      if (GVariant* names = ask_bus("ListActivatableNames", nullptr)) {
        GVariantIter* iter = nullptr;
        g_variant_get(names, "(as)", &iter);
        const char* name = nullptr;
        while (g_variant_iter_loop(iter, "&s", &name)) {
          if (std::string_view(name) == "org.freedesktop.Notifications") found = true;
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
      }
    }
    g_object_unref(bus);
    return found;
  }

  // ---- dialogs ----

  void show_question(std::shared_ptr<PendingAsk> pending, std::string title, std::string message,
                     std::string yes, std::string no) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), no.c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), yes.c_str(), GTK_RESPONSE_YES);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    gtk_window_set_title(GTK_WINDOW(dialog), config.identity.product_name.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    auto* holder = new std::pair<Impl*, std::shared_ptr<PendingAsk>>(this, std::move(pending));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&Impl::on_question_response),
        holder,
        [](gpointer data, GClosure*) {
          delete static_cast<std::pair<Impl*, std::shared_ptr<PendingAsk>>*>(data);
        },
        GConnectFlags{});
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  static void on_question_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
    auto* h = static_cast<std::pair<Impl*, std::shared_ptr<PendingAsk>>*>(data);
    h->first->settle(h->second, Result<bool>(response == GTK_RESPONSE_YES));
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  void settle(const std::shared_ptr<PendingAsk>& pending, Result<bool> answer) {
    std::lock_guard lock(asks_mutex);
    if (pending->done) return;
    pending->done = true;
    pending->answer.set_value(std::move(answer));
    asks.remove(pending);
  }

  // ---- browser ----

  Status open(std::string_view url) {
    if (!is_web_address(url)) return fail("Only web addresses can be opened in the browser.");
    if (options.url_opener) return options.url_opener(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error))
      return fail(take_error(error));
    return ok_status();
  }

  // ---- shutdown ----

  void shut_down() {
    running = false;
    {
      std::lock_guard lock(asks_mutex);
      for (auto& pending : asks) {
        if (!pending->done) {
          pending->done = true;
          pending->answer.set_value(fail("Kelo is closing."));
        }
      }
      asks.clear();
    }
    {
      std::lock_guard lock(shortcuts_mutex);
      for (const auto& [text, shortcut] : shortcuts) keybinder_unbind_all(shortcut.keystring.c_str());
      shortcuts.clear();
    }
    std::vector<GtkWidget*> windows;
    for (auto& [label, v] : views) windows.push_back(v->window);
    for (GtkWidget* w : windows) gtk_widget_destroy(w);
    if (indicator) {
      tray_ready = false;
      g_object_unref(indicator);
      indicator = nullptr;
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
      tray_items.clear();
    }
    // Jobs queued for the main thread meanwhile run now and find everything closed.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    if (web_context) {
      g_object_unref(web_context);
      web_context = nullptr;
    }
    instance.reset();
    if (notify_ready) {
      notify_uninit();
      notify_ready = false;
    }
  }
};

// ---- GtkApp ---------------------------------------------------------------------------------

GtkApp::GtkApp(const config::AppConfig& config, Keyring& keyring, Options options)
    : impl_(std::make_unique<Impl>(this, config, keyring, std::move(options))) {}

GtkApp::~GtkApp() { impl_->runtime.drain(); }

void GtkApp::on_ready(std::function<Status()> setup) { impl_->setup = std::move(setup); }
void GtkApp::set_command_handler(std::function<bool(Invocation)> handler) {
  impl_->command_handler = std::move(handler);
}
void GtkApp::on_window_event(std::function<void(WindowEvent&)> handler) {
  impl_->window_event_handler = std::move(handler);
}
void GtkApp::on_second_instance(std::function<void()> handler) {
  impl_->second_instance_handler = std::move(handler);
}
void GtkApp::on_page_loaded(std::function<void(std::string_view)> handler) {
  impl_->page_loaded_handler = std::move(handler);
}

const std::vector<std::string>& GtkApp::args() const { return impl_->process_args; }

int GtkApp::run(int argc, char** argv) {
  Impl& m = *impl_;
  m.process_args.assign(argv, argv + argc);
  g_main_thread = std::this_thread::get_id();

  // Global shortcuts and window placement need X11 (XWayland serves too).
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while building Kelo: cannot open the display\n");
    return 1;
  }

  const std::string& instance_id =
      m.options.instance_id.empty() ? m.config.identity.identifier : m.options.instance_id;
  auto guard = InstanceGuard::acquire(instance_id, [this] {
    if (impl_->second_instance_handler) impl_->second_instance_handler();
  });
  if (!guard) {
    std::fprintf(stderr, "error while building Kelo: %s\n", guard.error().sentence.c_str());
    return 1;
  }
  if (guard->first == InstanceGuard::Role::Secondary) return 0;
  m.instance = std::move(guard->second);

  const auto& icon = m.config.default_icon;
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(pixels);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_set_application_name(m.config.identity.product_name.c_str());

  keybinder_init();
  m.notify_ready = notify_init(m.config.identity.product_name.c_str());
  m.create_context();

  m.running = true;
  guint sigint = g_unix_signal_add(SIGINT, +[](gpointer data) -> gboolean {
    static_cast<GtkApp*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  }, this);
  guint sigterm = g_unix_signal_add(SIGTERM, +[](gpointer data) -> gboolean {
    static_cast<GtkApp*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  }, this);
  post([this] {
    if (!impl_->setup) return;
    Status status = fail("set-up failed");
    try {
      status = impl_->setup();
    } catch (const std::exception& e) {
      status = fail(e.what());
    }
    if (!status) {
      log::error(log::kTarget, "Failed to setup app: {}", status.error().sentence);
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().sentence.c_str());
      exit(1);
    }
  });
  m.instance->run();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  m.shut_down();

  if (m.restart_requested) {
    std::vector<char*> argv_copy;
    std::string program = m.options.executable.string();
    argv_copy.push_back(program.data());
    for (std::size_t i = 1; i < m.process_args.size(); ++i) argv_copy.push_back(m.process_args[i].data());
    argv_copy.push_back(nullptr);
    g_setenv("KELO_RESTARTED", "1", TRUE);
    execv(program.c_str(), argv_copy.data());
    log::error(kTarget, "restart: {}", std::strerror(errno));
    std::fprintf(stderr, "Kelo couldn't restart: %s\n", std::strerror(errno));
    return 1;
  }
  return m.exit_code;
}

Status GtkApp::create_window(const config::WindowDef& def, bool visible) {
  return impl_->on_main<std::monostate>([this, def, visible] { return impl_->create_window(def, visible); });
}

Status GtkApp::create_tray(TrayDescription tray) {
  auto shared = std::make_shared<TrayDescription>(std::move(tray));
  return impl_->on_main<std::monostate>([this, shared] { return impl_->create_tray(std::move(*shared)); });
}

Result<std::filesystem::path> GtkApp::write_icon_png(std::string_view name, int width, int height,
                                                     std::span<const std::uint8_t> rgba) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return fail("The icon's pixels don't match its size.");
  if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.')
    return fail("The icon's name isn't a plain file name.");
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) /
                              impl_->config.identity.identifier / "icons";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail(fmt::format("Couldn't create {}: {}", dir.string(), std::strerror(errno)));
  std::filesystem::path file = dir / fmt::format("{}.png", name);
  GBytes* pixels = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(pixels);
  std::string tmp = file.string() + ".tmp";
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return fail(fmt::format("Couldn't write {}: {}", file.string(), take_error(error)));
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) return fail(fmt::format("Couldn't write {}: {}", file.string(), ec.message()));
  return file;
}

void GtkApp::unregister_all_shortcuts() {
  auto removed = impl_->on_main<std::monostate>([this]() -> Status {
    std::lock_guard lock(impl_->shortcuts_mutex);
    for (const auto& [text, shortcut] : impl_->shortcuts) keybinder_unbind_all(shortcut.keystring.c_str());
    impl_->shortcuts.clear();
    return ok_status();
  });
  (void)removed;
}

Runtime& GtkApp::runtime() { return impl_->runtime; }
Clock& GtkApp::clock() { return Clock::system(); }
void GtkApp::run_on_main(std::function<void()> fn) { post(std::move(fn)); }

Status GtkApp::emit(std::string_view event, const Json& payload) {
  return impl_->queue_event(std::nullopt, event, payload);
}

Status GtkApp::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  return impl_->queue_event(std::string(window), event, payload);
}

bool GtkApp::has_window(std::string_view label) { return impl_->has_label(label); }

Status GtkApp::show_window(std::string_view label) {
  return impl_->window_action(label, [](Impl::View& v) {
    gtk_widget_show(v.window);
    return ok_status();
  });
}

Status GtkApp::hide_window(std::string_view label) {
  return impl_->window_action(label, [](Impl::View& v) {
    gtk_widget_hide(v.window);
    return ok_status();
  });
}

Status GtkApp::focus_window(std::string_view label) {
  return impl_->window_action(label, [](Impl::View& v) {
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(v.window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(GTK_WINDOW(v.window), time);
    return ok_status();
  });
}

Status GtkApp::unminimize_window(std::string_view label) {
  return impl_->window_action(label, [](Impl::View& v) {
    gtk_window_deiconify(GTK_WINDOW(v.window));
    return ok_status();
  });
}

Status GtkApp::destroy_window(std::string_view label) {
  return impl_->window_action(label, [](Impl::View& v) {
    gtk_widget_destroy(v.window);
    return ok_status();
  });
}

Result<Size> GtkApp::window_outer_size(std::string_view label) {
  return impl_->on_main<Size>([this, label = std::string(label)]() -> Result<Size> {
    Impl::View* v = impl_->find(label);
    if (!v) return Impl::missing_window(label);
    int scale = gtk_widget_get_scale_factor(v->window);
    GdkWindow* gdk_window = gtk_widget_get_window(v->window);
    if (gdk_window && gtk_widget_get_visible(v->window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk_window, &frame);
      return Size{frame.width * scale, frame.height * scale};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
    return Size{width * scale, height * scale};
  });
}

Status GtkApp::move_window(std::string_view label, int x, int y) {
  return impl_->window_action(label, [x, y](Impl::View& v) {
    int scale = std::max(1, gtk_widget_get_scale_factor(v.window));
    gtk_window_move(GTK_WINDOW(v.window), x / scale, y / scale);
    return ok_status();
  });
}

Status GtkApp::set_window_icon(std::string_view label, const std::optional<std::string>& image) {
  // Decoded on the calling thread (gdk-pixbuf needs no main loop); only the swap is GTK's.
  GdkPixbuf* pixbuf = nullptr;
  if (image) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image->data()),
                                image->size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    if (written) pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
    if (!written) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (!pixbuf) {
      std::string why = error ? error->message : "no image";
      if (error) g_error_free(error);
      return fail("The icon couldn't be decoded.", why);
    }
  }
  auto held = std::shared_ptr<GdkPixbuf>(pixbuf, [](GdkPixbuf* p) {
    if (p) g_object_unref(p);
  });
  return impl_->window_action(label, [held](Impl::View& v) {
    gtk_window_set_icon(GTK_WINDOW(v.window), held.get());  // null: the default icon again
    return ok_status();
  });
}

std::optional<Monitor> GtkApp::primary_monitor() {
  auto found = impl_->on_main<Monitor>([]() -> Result<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return fail("no monitor");
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                   static_cast<double>(scale)};
  });
  if (!found) return std::nullopt;
  return *found;
}

bool GtkApp::has_tray() { return impl_->tray_ready.load(); }

Status GtkApp::set_tray_item_text(std::string_view item, std::string_view text) {
  return impl_->tray_action([this, item = std::string(item), text = std::string(text)]() -> Status {
    GtkWidget* widget = impl_->tray_item(item);
    if (!widget) return fail(fmt::format("There is no tray item \"{}\".", item));
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
    return ok_status();
  });
}

Status GtkApp::set_tray_item_checked(std::string_view item, bool checked) {
  return impl_->tray_action([this, item = std::string(item), checked]() -> Status {
    GtkWidget* widget = impl_->tray_item(item);
    if (!widget || !GTK_IS_CHECK_MENU_ITEM(widget))
      return fail(fmt::format("There is no tray check item \"{}\".", item));
    // Setting the mark activates the item in GTK; that is not the user's choice.
    impl_->updating_tray = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
    impl_->updating_tray = false;
    return ok_status();
  });
}

Status GtkApp::set_tray_icon(const std::filesystem::path& png) {
  return impl_->tray_action([this, png]() -> Status {
    if (!impl_->indicator) return fail("Kelo has no tray icon.");
    if (!png.is_absolute()) return fail("The tray icon must be an absolute file path.");
    std::string dir = png.parent_path().string();
    std::string name = png.stem().string();
    if (dir != (app_indicator_get_icon_theme_path(impl_->indicator)
                    ? app_indicator_get_icon_theme_path(impl_->indicator)
                    : ""))
      app_indicator_set_icon_theme_path(impl_->indicator, dir.c_str());
    app_indicator_set_icon_full(impl_->indicator, name.c_str(), impl_->config.identity.product_name.c_str());
    return ok_status();
  });
}

Status GtkApp::set_tray_tooltip(std::string_view text) {
  return impl_->tray_action([this, text = std::string(text)]() -> Status {
    if (!impl_->indicator) return fail("Kelo has no tray icon.");
    app_indicator_set_title(impl_->indicator, text.c_str());
    return ok_status();
  });
}

Status GtkApp::register_shortcut(std::string_view accelerator, std::function<void()> on_press) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return unexpected(std::move(parsed).error());
  std::string keystring = parsed->gtk();
  auto shared = std::make_shared<std::function<void()>>(std::move(on_press));
  return impl_->on_main<std::monostate>(
      [this, text = std::string(accelerator), keystring, shared]() -> Status {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(keystring.c_str(), &key, &mods);
        if (key == 0) return fail(fmt::format("unknown key in `{}`", text));
        {
          std::lock_guard lock(impl_->shortcuts_mutex);
          if (impl_->shortcuts.count(text)) return fail(fmt::format("{} is registered already", text));
          for (const auto& [other, shortcut] : impl_->shortcuts) {
            if (shortcut.keystring == keystring)
              return fail(fmt::format("{} is registered already as {}", text, other));
          }
        }
        if (!keybinder_bind(keystring.c_str(), &Impl::on_key, impl_.get()))
          return fail(fmt::format("the key combination {} is taken", text));
        std::lock_guard lock(impl_->shortcuts_mutex);
        impl_->shortcuts[text] = Impl::Shortcut{keystring, std::move(*shared)};
        return ok_status();
      });
}

Status GtkApp::unregister_shortcut(std::string_view accelerator) {
  return impl_->on_main<std::monostate>([this, text = std::string(accelerator)]() -> Status {
    std::lock_guard lock(impl_->shortcuts_mutex);
    auto it = impl_->shortcuts.find(text);
    if (it == impl_->shortcuts.end()) return fail(fmt::format("{} is not registered", text));
    keybinder_unbind_all(it->second.keystring.c_str());
    impl_->shortcuts.erase(it);
    return ok_status();
  });
}

bool GtkApp::is_shortcut_registered(std::string_view accelerator) {
  std::lock_guard lock(impl_->shortcuts_mutex);
  return impl_->shortcuts.count(accelerator) > 0;
}

Status GtkApp::notify(std::string_view title, std::string_view body) {
  if (!impl_->notify_ready) return fail("Notifications are not available.");
  // Without a notification service libnotify would wait for the bus's time limit.
  if (!Impl::notification_service_available()) {
    log::warn(kTarget, "notification: no notification service is running");
    return fail("No notification service is running.");
  }
  impl_->runtime.spawn_blocking([this, title = std::string(title), body = std::string(body)] {
    std::lock_guard lock(impl_->notify_mutex);
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) log::warn(kTarget, "notification: {}", take_error(error));
    g_object_unref(n);
  });
  return ok_status();
}

Keyring& GtkApp::keyring() { return impl_->keyring; }

Status GtkApp::set_autostart(bool enabled) {
  if (enabled && impl_->options.executable.empty())
    return fail("Kelo couldn't find its own program file.");
  return write_autostart(autostart_file(impl_->config.identity.identifier),
                         impl_->config.identity.product_name, impl_->options.executable, enabled);
}

Result<bool> GtkApp::autostart_enabled() {
  return read_autostart(autostart_file(impl_->config.identity.identifier));
}

Status GtkApp::open_url(std::string_view url) { return impl_->open(url); }

Result<bool> GtkApp::ask(std::string_view title, std::string_view message, std::string_view yes,
                         std::string_view no) {
  if (on_main_thread()) return fail("A question can't wait on the main thread.");
  if (!impl_->running) return fail("Kelo's windows are not running.");
  auto pending = std::make_shared<Impl::PendingAsk>();
  auto answer = pending->answer.get_future();
  {
    std::lock_guard lock(impl_->asks_mutex);
    impl_->asks.push_back(pending);
  }
  post([this, pending, title = std::string(title), message = std::string(message),
        yes = std::string(yes), no = std::string(no)] {
    impl_->show_question(pending, title, message, yes, no);
  });
  return answer.get();
}

std::optional<std::filesystem::path> GtkApp::data_dir() {
  return app_folder(g_get_user_data_dir(), impl_->config.identity.identifier);
}

std::optional<std::filesystem::path> GtkApp::log_dir() {
  return app_folder(g_get_user_state_dir(), impl_->config.identity.identifier);
}

void GtkApp::restart() {
  impl_->restart_requested = true;
  exit(0);
}

void GtkApp::exit(int code) {
  auto quit = [this, code] {
    impl_->exit_code = code;
    if (impl_->instance && impl_->running) impl_->instance->quit();
  };
  if (on_main_thread()) {
    quit();
  } else {
    post(std::move(quit));
  }
}

WebKitWebView* GtkApp::web_view(std::string_view label) {
  auto* v = impl_->find(label);
  return v ? v->web_view : nullptr;
}

GtkWindow* GtkApp::window(std::string_view label) {
  auto* v = impl_->find(label);
  return v ? GTK_WINDOW(v->window) : nullptr;
}

GtkMenu* GtkApp::tray_menu() { return impl_->menu ? GTK_MENU(impl_->menu) : nullptr; }

}  // namespace kelo::platform::gtk
