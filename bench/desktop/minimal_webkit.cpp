// The smallest WebKitGTK program that shows a page: one 440x700 window with one web view on the
// given file, software painting, nothing else. The start-up benchmark runs it beside Kelo on the
// same page, so Kelo's own cost shows apart from WebKit's. Prints "loaded main" when the page
// has loaded and "painted main" when the window's next frame is drawn.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

gulong g_draw = 0;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelo-minimal-webkit PAGE.html\n");
    return 2;
  }
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 700);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page is a set of module scripts beside it: let the file reach them.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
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
                           return FALSE;
                         }),
                         nullptr);
                     gtk_widget_queue_draw(win);
                   }),
                   window);
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
