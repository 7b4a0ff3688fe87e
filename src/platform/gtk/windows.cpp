// Windows and their web views: creating them from the configuration, showing, hiding, moving
// and measuring them, and the main-thread plumbing that window actions share.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/gtk/app_impl.h"

namespace kelo::platform::gtk {

// Runs `action` now on the main thread, or queues it from another thread after checking
// that the window exists.
Status GtkApp::Impl::window_action(std::string_view label, std::function<Status(View&)> action) {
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

Unexpected<Failure> GtkApp::Impl::missing_window(std::string_view label) {
  return fail(fmt::format("There is no window \"{}\".", label));
}

GtkApp::Impl::View* GtkApp::Impl::find(std::string_view label) {
  auto it = views.find(label);
  return it == views.end() ? nullptr : it->second.get();
}

bool GtkApp::Impl::has_label(std::string_view label) const {
  std::lock_guard lock(labels_mutex);
  return labels.count(label) > 0;
}

namespace {

// The page's background (its dark "stone"): windows are painted with it from their first frame,
// before the page has drawn anything.
constexpr GdkRGBA kPageBackground{0x10 / 255.0, 0x11 / 255.0, 0x14 / 255.0, 1.0};
constexpr const char* kPageWindowClass = "kelo-page";
// The corners of the overlay where it cannot be see-through.
constexpr int kOpaqueOverlayRadius = 24;

// The window's own background (what GTK paints before the web view's first frame) in the page's
// colour, and GTK's dark variant for the dialogs and the file chooser while the page is dark.
void style_for_dark_page() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  g_autofree char* colour = gdk_rgba_to_string(&kPageBackground);
  std::string rules =
      fmt::format("window.{} {{ background-color: {}; }}", kPageWindowClass, colour);
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Cuts the window to a rectangle of `width` x `height` with round corners (the X shape extension
// needs no compositing manager).
void round_corners(GtkWidget* window, int width, int height, int radius) {
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < height; ++y) {
    int inset = 0;
    const int from_edge = std::min(y, height - 1 - y);
    if (from_edge < radius) {
      const double dy = radius - from_edge - 0.5;
      inset = radius - static_cast<int>(std::sqrt(std::max(0.0, radius * radius - dy * dy)));
    }
    cairo_rectangle_int_t row{inset, y, width - 2 * inset, 1};
    cairo_region_union_rectangle(region, &row);
  }
  gtk_widget_shape_combine_region(window, region);
  cairo_region_destroy(region);
}

// How often WebKit measures a web process's memory, in seconds.
constexpr double kMemoryPollSeconds = 120;

}  // namespace

void GtkApp::Impl::create_context() {
  style_for_dark_page();
  // WebKit measures each web process's memory (a walk of /proc/self/smaps) every 30 s by
  // default, and that walk was most of what a hidden Kelo cost. The page stays far below the
  // limits the measurement guards, so a slower look is enough.
  g_autoptr(WebKitMemoryPressureSettings) pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  web_context.reset(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr)));
  webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  g_signal_connect(web_context, "download-started", G_CALLBACK(&Impl::on_download), nullptr);
}

void GtkApp::Impl::on_download(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
  webkit_download_cancel(download);  // the page has nothing to download
}

WebKitSettings* GtkApp::Impl::make_settings(const config::WindowDef& def) {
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

namespace {

constexpr std::string_view kSecretMark = "@KELO_CALL_SECRET@";

// 128 random bits as hexadecimal text.
Result<std::string> new_call_secret() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Kelo couldn't prepare its window.");
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

Status GtkApp::Impl::create_window(const config::WindowDef& def, bool visible) {
  if (find(def.label)) return fail(fmt::format("The window \"{}\" exists already.", def.label));
  auto v = std::make_unique<View>();
  v->impl = this;
  v->label = def.label;

  v->content.reset(webkit_user_content_manager_new());
  const char* allow[] = {"kelo://app/*", nullptr};
  auto secret = new_call_secret();
  if (!secret) return unexpected(std::move(secret).error());
  v->call_secret = std::move(*secret);
  std::string source = bridge_source;
  if (auto at = source.find(kSecretMark); at != std::string::npos)
    source.replace(at, kSecretMark.size(), v->call_secret);
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(v->content, script);
  webkit_user_content_manager_register_script_message_handler_with_reply(v->content, kChannel,
                                                                         nullptr);
  g_signal_connect(v->content, "script-message-with-reply-received::kelo",
                   G_CALLBACK(&Impl::on_script_message), v.get());

  g_autoptr(WebKitSettings) settings = make_settings(def);
  GObject* object = nullptr;
  if (options.shared_web_process && first_view) {
    // A related view is under automation exactly when the first one is.
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view,
                                   "user-content-manager", v->content.get(), "settings", settings,
                                   nullptr));
  } else {
    object =
        G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                              "user-content-manager", v->content.get(), "settings", settings,
                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  }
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
  GdkScreen* screen = gtk_widget_get_screen(win);
  GdkVisual* rgba = def.transparent ? gdk_screen_get_rgba_visual(screen) : nullptr;
  if (rgba && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v->web_view, &clear);
  } else {
    if (def.transparent) {
      // No compositing manager: see-through pixels would be black. An opaque card in the page's
      // colour instead, in the same place and size.
      log::info(kTarget, "window {}: no compositing manager; drawn opaque", def.label);
      round_corners(win, def.width, def.height, kOpaqueOverlayRadius);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(win), kPageWindowClass);
    webkit_web_view_set_background_color(v->web_view, &kPageBackground);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v->web_view));
  gtk_widget_show(GTK_WIDGET(v->web_view));

  g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::on_delete), v.get());
  g_signal_connect(win, "destroy", G_CALLBACK(&Impl::on_destroy), v.get());
  g_signal_connect(v->web_view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), v.get());
  g_signal_connect(v->web_view, "create", G_CALLBACK(&Impl::on_create), v.get());
  g_signal_connect(v->web_view, "load-changed", G_CALLBACK(&Impl::on_load_changed), v.get());
  g_signal_connect(v->web_view, "web-process-terminated", G_CALLBACK(&Impl::on_crashed), v.get());
  if (automation)
    g_signal_connect(v->web_view, "close", G_CALLBACK(&Impl::on_automation_close), v.get());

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

gboolean GtkApp::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  auto* v = static_cast<View*>(data);
  WindowEvent event{v->label, WindowEventKind::CloseRequested};
  v->impl->window_event(event);
  return event.close_prevented ? TRUE : FALSE;
}

void GtkApp::Impl::on_destroy(GtkWidget*, gpointer data) noexcept {
  auto* v = static_cast<View*>(data);
  Impl* impl = v->impl;
  std::string label = v->label;
  impl->forget(label);
  WindowEvent event{label, WindowEventKind::Destroyed};
  impl->window_event(event);
}

void GtkApp::Impl::window_event(WindowEvent& event) noexcept {
  try {
    if (window_event_handler) window_event_handler(event);
  } catch (...) {
    log::error(kTarget, "window-event handler failed");
  }
}

// Drops a window whose widgets GTK is destroying.
void GtkApp::Impl::forget(const std::string& label) {
  auto it = views.find(label);
  if (it == views.end()) return;
  View* v = it->second.get();
  g_signal_handlers_disconnect_by_data(v->content, v);
  g_signal_handlers_disconnect_by_data(v->web_view, v);
  g_signal_handlers_disconnect_by_data(v->window, v);
  if (first_view == v->web_view) first_view = nullptr;
  v->content.reset();
  {
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }
  views.erase(it);
  if (!first_view && !views.empty()) first_view = views.begin()->second->web_view;
}

gboolean GtkApp::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) noexcept {
  auto* v = static_cast<View*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  if (!v->impl->options.navigation_guard) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the page did not handle goes to the browser; every other way off the app's
  // origin (scripts, forms, redirects, drops) is simply refused.
  bool link =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (link && uri && is_web_address(uri)) {
    auto status = v->impl->open(uri);
    if (!status) log::warn(kTarget, "open browser: {}", status.error().sentence);
  } else {
    log::warn(kTarget, "window {}: refused to leave Kelo for {}", v->label, uri ? uri : "");
  }
  return TRUE;
}

GtkWidget* GtkApp::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept {
  return nullptr;  // no page opens windows of its own
}

void GtkApp::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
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

void GtkApp::Impl::on_crashed(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                              gpointer data) noexcept {
  auto* v = static_cast<View*>(data);
  log::error(kTarget, "window {}: the page's process ended ({}); reloading", v->label,
             static_cast<int>(reason));
  v->listeners.clear();
  webkit_web_view_reload(web_view);
}

std::vector<WindowDefinition> GtkApp::window_definitions() {
  std::vector<WindowDefinition> out;
  for (const auto& def : impl_->config.windows) out.push_back({def.label, def.visible});
  return out;
}

Status GtkApp::create_window(std::string_view label, bool visible) {
  const config::WindowDef* def = impl_->config.window(label);
  if (def == nullptr) return fail(fmt::format("The window {} is not configured.", label));
  return create_window(*def, visible);
}

std::optional<Image> GtkApp::default_window_icon() {
  const config::Icon& icon = impl_->config.default_icon;
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return std::nullopt;
  return Image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
}

Status GtkApp::create_window(const config::WindowDef& def, bool visible) {
  // A web view takes a while to build: none is begun once Kelo has been asked to quit.
  if (Impl::quit_signalled()) return fail("Kelo is quitting.");
  return impl_->on_main<std::monostate>(
      [this, def, visible] { return impl_->create_window(def, visible); });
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
  Ref<GdkPixbuf> pixbuf;
  if (image) {
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    g_autoptr(GError) error = nullptr;
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image->data()),
                                image->size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    if (written) {
      if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader))
        pixbuf.reset(GDK_PIXBUF(g_object_ref(decoded)));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (!pixbuf) {
      return fail("The icon couldn't be decoded.", error ? error->message : "no image");
    }
  }
  // Shared: the action below is a copyable function, and the swap keeps its own reference.
  auto held = std::make_shared<Ref<GdkPixbuf>>(std::move(pixbuf));
  return impl_->window_action(label, [held](Impl::View& v) {
    gtk_window_set_icon(GTK_WINDOW(v.window), held->get());  // null: the default icon again
    return ok_status();
  });
}

std::optional<Monitor> GtkApp::primary_monitor() {
  auto found = impl_->on_main<Monitor>([]() -> Result<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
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

WebKitWebView* GtkApp::web_view(std::string_view label) {
  auto* v = impl_->find(label);
  return v ? v->web_view : nullptr;
}

GtkWindow* GtkApp::window(std::string_view label) {
  auto* v = impl_->find(label);
  return v ? GTK_WINDOW(v->window) : nullptr;
}

}  // namespace kelo::platform::gtk
