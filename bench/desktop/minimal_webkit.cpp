// The smallest WebKitGTK program that shows the page as Kelo does: one 440x700 window with one
// web view, software painting, the built page served from its folder on a scheme of its own
// (page://app/, so the page's absolute /assets/ paths load as they do on kelo://app/), and a
// stand-in for the native bridge that answers what Kelo's desktop demo answers (no session, so
// the sign-in view). The start-up benchmark runs it beside Kelo on the same page, so Kelo's own
// cost shows apart from WebKit's.
// Prints "loaded main" when the page has loaded, "painted main" when the window's next frame is
// drawn, and 2.5 s later "colours N": the distinct colours on the window then (a blank window
// has one), which the benchmark checks before it trusts the figures.
// Given an http:// address instead of a folder, it loads that page with the same stand-in for
// the bridge (the streamed-reply benchmark serves the built page and its own script so).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

namespace {

gulong g_draw = 0;
std::string g_root;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const char* content_type(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".css", "text/css"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},        {".woff2", "font/woff2"},
      {".json", "application/json"}, {".glb", "model/gltf-binary"}};
  for (auto [ext, type] : types) {
    std::size_t n = std::strlen(ext);
    if (path.size() >= n && path.compare(path.size() - n, n, ext) == 0) return type;
  }
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((g_root + path).c_str(), &data, &size, &error)) {
    if (error == nullptr) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data, size, g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  g_object_unref(stream);
}

// What the desktop demo answers: no session; every other command fails.
constexpr const char* kBridge = R"(window.__keloBridge = {
  invoke: (cmd) => cmd === 'session' ? Promise.resolve(null) : Promise.reject('not here'),
  transformCallback: (() => { let n = 0; return () => ++n; })(),
  unregisterListener: () => {},
};)";

gboolean count_colours(gpointer data) {
  GdkWindow* window = gtk_widget_get_window(static_cast<GtkWidget*>(data));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                               gdk_window_get_height(window));
  std::unordered_set<guint32> colours;
  if (shot != nullptr) {
    int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
      }
    }
    g_object_unref(shot);
  }
  say("colours " + std::to_string(colours.size()));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelo-minimal-webkit DIST_FOLDER|http://ADDRESS\n");
    return 2;
  }
  g_root = argv[1];
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 700);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "page", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "page");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "page");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_FINISHED || g_draw != 0) return;
                     say("loaded main");
                     auto* win = static_cast<GtkWidget*>(data);
                     g_draw = g_signal_connect_after(
                         win, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer) -> gboolean {
                           say("painted main");
                           g_signal_handler_disconnect(w, g_draw);
                           g_timeout_add(2500, count_colours, w);
                           return FALSE;
                         }),
                         nullptr);
                     gtk_widget_queue_draw(win);
                   }),
                   window);
  const bool remote = g_root.rfind("http://", 0) == 0;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           remote ? g_root.c_str() : "page://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
