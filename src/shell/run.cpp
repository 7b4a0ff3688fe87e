#include "shell/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "config/config.h"
#include "platform/gtk/gtk_app.h"
#include "platform/secret_keyring.h"
#include "shell/dispatcher.h"
#include "shell/greeting.h"
#include "shell/handlers.h"
#include "shell/host.h"
#include "shell/setup.h"
#include "shell/subsystems.h"
#include "shell/update_state.h"
#include "util/log.h"

namespace kelo {
namespace {

namespace gtk = platform::gtk;

inline constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it. A
// thread that cannot start ends start-up; a configuration that cannot be built ends the process
// with exit code 101, since the program itself is broken.
config::AppConfig build_configuration() {
  struct Job {
    std::optional<Result<config::AppConfig>> built;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
          j->built.emplace(config::build());
        } catch (const std::exception& e) {
          j->built.emplace(fail(e.what()));
        } catch (...) {
          j->built.emplace(fail("unknown failure"));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.built || !*job.built) {
    std::fprintf(stderr, "the generated context failed during its creation: %s\n",
                 job.built ? job.built->error().sentence.c_str() : "no result");
    std::exit(101);
  }
  return std::move(*job.built).value();
}

// What set-up asks of the desktop, from the GTK application and the configuration.
class GtkHost final : public Host {
 public:
  GtkHost(gtk::GtkApp& app, const config::AppConfig& config) : app_(app), config_(config) {}

  std::vector<std::string> args() override { return app_.args(); }

  std::vector<WindowDefinition> window_definitions() override {
    std::vector<WindowDefinition> out;
    for (const auto& def : config_.windows) out.push_back({def.label, def.visible});
    return out;
  }

  Status create_window(std::string_view label, bool visible) override {
    const config::WindowDef* def = config_.window(label);
    if (def == nullptr) return fail(fmt::format("The window {} is not configured.", label));
    return app_.create_window(*def, visible);
  }

  std::optional<png::Image> default_window_icon() override {
    const config::Icon& icon = config_.default_icon;
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
      return std::nullopt;
    return png::Image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  }

  // The tray is one piece on this desktop: the menu is kept until the icon is built with it.
  Status build_tray_menu(const std::vector<tray::MenuEntry>& entries,
                         std::function<void(std::string_view)> on_select) override {
    menu_.clear();
    for (const auto& e : entries) {
      switch (e.kind) {
        case tray::MenuEntry::Kind::Item:
          menu_.push_back(gtk::TrayItem::item(e.id, e.label, e.accelerator));
          break;
        case tray::MenuEntry::Kind::Check:
          menu_.push_back(gtk::TrayItem::check(e.id, e.label, e.checked));
          break;
        case tray::MenuEntry::Kind::Separator:
          menu_.push_back(gtk::TrayItem::separator());
          break;
      }
    }
    on_select_ = std::move(on_select);
    return ok_status();
  }

  Status build_tray_icon(std::string_view id, const std::filesystem::path& icon,
                         std::string_view tooltip,
                         std::function<void(const tray::Click&)>) override {
    gtk::TrayDescription tray;
    tray.id = std::string(id);
    tray.icon = icon;
    tray.tooltip = std::string(tooltip);
    tray.menu = std::move(menu_);
    // The tray cannot hear a left click: a middle click opens Kelo, as the first item does.
    tray.secondary_activate_item = "open";
    tray.on_select = std::move(on_select_);
    return app_.create_tray(std::move(tray));
  }

 private:
  gtk::GtkApp& app_;
  const config::AppConfig& config_;
  std::vector<gtk::TrayItem> menu_;
  std::function<void(std::string_view)> on_select_;
};

void answer(const gtk::Responder& responder, commands::Reply reply) {
  if (!reply) {
    responder.reject(reply.error().sentence);
    return;
  }
  if (auto* bytes = std::get_if<commands::Bytes>(&reply.value())) {
    responder.resolve_bytes(bytes->data);
    return;
  }
  responder.resolve(std::get<Json>(reply.value()));
}

}  // namespace

int run(int argc, char** argv, std::shared_ptr<Subsystems> parts) {
  const config::AppConfig config = build_configuration();
  platform::SecretKeyring keyring;

  // Pages answer only from the application's own origin and may not navigate away from it (a
  // window that reached a remote page could otherwise switch on computer access or approve
  // tasks); built-in commands pass only with the calling window's grant in the configuration.
  gtk::Options options;
  options.navigation_guard = true;
  std::unique_ptr<gtk::GtkApp> built;
  try {
    built = std::make_unique<gtk::GtkApp>(config, keyring, std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building Kelo: %s\n", e.what());
    return 1;
  }
  gtk::GtkApp& app = *built;

  // The single-instance guard comes first: a second launch only tells this one and ends
  // before any other service or the set-up starts in it (GtkApp::run checks it first).
  app.on_second_instance([&app] { on_second_instance(app, {}, {}); });

  register_run_states(app);
  app.manage(std::move(parts));

  GtkHost host(app, config);
  app.on_ready([&app, &host] { return setup_app(app, host); });
  app.on_window_event([&app](gtk::WindowEvent& event) {
    if (event.kind != gtk::WindowEventKind::CloseRequested) return;
    if (on_window_event(app, event.label, WindowEvent::CloseRequested)) event.prevent_close();
  });
  app.set_command_handler([&app](gtk::Invocation call) {
    gtk::Responder responder = call.responder;
    return dispatch_command(
        app,
        Invocation{std::move(call.name), std::move(call.args), std::move(call.window),
                   [responder](commands::Reply reply) { answer(responder, std::move(reply)); }});
  });

  const int code = app.run(argc, argv);
  // A greeting timer still sleeping would hold up the runtime's shutdown.
  if (auto greeting = app.try_state<greeting::Greeting>()) greeting->timer_stop.request_stop();
  // A meeting's recorder and uploader use the runtime and the windows: they end first, keeping
  // what was not sent on disk.
  subsystems(app).meetings->shut_down();
  // Nor may an update download: the runtime waits for its jobs before the process ends.
  if (auto updating = app.try_state<updates::Updates>()) updating->stopping = true;
  // The background loops re-arm themselves and chat replies may stream for minutes: stop them.
  subsystems(app).background->stop(app);
  return code;
}

}  // namespace kelo
