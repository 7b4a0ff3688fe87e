// A small program on the real desktop side, to try it by hand and for the tests and the
// benchmark that need whole processes: it builds the three windows from the configuration, the
// tray and the talk shortcut, answers `session` (not signed in) and `echo`, and prints one line
// on standard output for each thing a test waits for:
//   "ready", "loaded <label>", "painted main" (the main window's first frame drawn after its page
//   loaded), "second-instance", "shortcut", "tray <id>".
// Flags: --hidden (no window shown; without it "main" is shown), --no-splash,
// --separate-processes (one web process per window), --gpu (hardware acceleration),
// --restart-once (restart right after the first start), --shortcut (register the talk
// shortcut), --id=NAME (the single-instance name, for tests that run side by side).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "config/config.h"
#include "platform/gtk/gtk_app.h"

namespace {

class MemoryKeyring final : public kelo::platform::Keyring {
 public:
  kelo::Result<std::optional<std::string>> read(std::string_view service,
                                                std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(service) + "/" + std::string(account));
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  kelo::Status write(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    std::lock_guard lock(mutex_);
    items_[std::string(service) + "/" + std::string(account)] = std::string(secret);
    return kelo::ok_status();
  }
  kelo::Status remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    items_.erase(std::string(service) + "/" + std::string(account));
    return kelo::ok_status();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelo::platform::gtk;
  const auto& config = kelo::config::app_config();
  MemoryKeyring keyring;
  Options options;
  options.shared_web_process = !has_flag(argc, argv, "--separate-processes");
  options.hardware_acceleration = has_flag(argc, argv, "--gpu");
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--id=", 5) == 0) options.instance_id = argv[i] + 5;
  }
  GtkApp app(config, keyring, options);
  const bool hidden = has_flag(argc, argv, "--hidden");
  const bool restart_once =
      has_flag(argc, argv, "--restart-once") && !std::getenv("KELO_DEMO_RESTARTED");

  app.on_second_instance([&] {
    say("second-instance");
    (void)app.show_window("main");
    (void)app.unminimize_window("main");
    (void)app.focus_window("main");
  });
  app.on_window_event([&](WindowEvent& event) {
    if (event.kind == WindowEventKind::CloseRequested && event.label == "main") {
      event.prevent_close();
      (void)app.hide_window("main");
    }
  });
  app.on_page_loaded([&app](std::string_view label) {
    say("loaded " + std::string(label));
    if (label != "main") return;
    // The first frame of the window drawn after the page loaded: what a person sees.
    GtkWindow* window = app.window("main");
    if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return;
    static gulong handler = 0;
    if (handler != 0) return;
    handler = g_signal_connect_after(
        window, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) -> gboolean {
          say("painted main");
          g_signal_handler_disconnect(widget, handler);
          return FALSE;
        }),
        nullptr);
    gtk_widget_queue_draw(GTK_WIDGET(window));
  });
  app.set_command_handler([](Invocation call) {
    if (call.name == "session") {
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.name == "echo") {
      call.responder.resolve(call.args);
      return true;
    }
    return false;
  });
  app.on_ready([&]() -> kelo::Status {
    if (restart_once) {
      setenv("KELO_DEMO_RESTARTED", "1", 1);
      say("restarting");
      app.restart();
      return kelo::ok_status();
    }
    TrayDescription tray;
    tray.tooltip = "Kelo";
    tray.menu = {TrayItem::item("open", "Open Kelo"), TrayItem::separator(),
                 TrayItem::item("quit", "Quit Kelo")};
    tray.secondary_activate_item = "open";
    tray.on_select = [&](std::string_view id) {
      say("tray " + std::string(id));
      if (id == "open") (void)app.show_window("main");
      if (id == "quit") app.exit(0);
    };
    if (auto made = app.create_tray(std::move(tray)); !made) return made;
    if (has_flag(argc, argv, "--shortcut")) {
      if (auto bound =
              app.register_shortcut("CommandOrControl+Shift+Space", [] { say("shortcut"); });
          !bound)
        say("shortcut not registered: " + bound.error().sentence);
    }
    for (const auto& def : config.windows) {
      if (def.label == "splash" && (hidden || has_flag(argc, argv, "--no-splash"))) continue;
      bool visible = def.label == "main" ? !hidden : (def.label == "splash" ? false : def.visible);
      if (auto made = app.create_window(def, visible); !made) return made;
    }
    say("ready");
    return kelo::ok_status();
  });
  return app.run(argc, argv);
}
