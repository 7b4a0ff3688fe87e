#include "run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "config/config.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/secret_keyring.h"
#include "shell/dispatcher.h"
#include "shell/greeting.h"
#include "shell/handlers.h"
#include "shell/setup.h"
#include "state/update_state.h"
#include "util/log.h"
#include "util/runtime.h"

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

void answer(const platform::Responder& responder, commands::Reply reply) {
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
  // Everything but running the loop goes through the seam.
  platform::App& app = *built;

  // The single-instance guard comes first: a second launch only tells this one and ends
  // before any other service or the set-up starts in it (GtkApp::run checks it first).
  app.on_second_instance([&app] { on_second_instance(app, {}, {}); });

  register_run_states(app);
  app.manage(std::move(parts));

  app.on_ready([&app] { return setup_app(app); });
  app.on_window_event([&app](platform::WindowEvent& event) {
    if (event.kind != platform::WindowEventKind::CloseRequested) return;
    if (on_window_event(app, event.label, WindowEvent::CloseRequested)) event.prevent_close();
  });
  app.set_command_handler([&app](platform::Invocation call) {
    platform::Responder responder = call.responder;
    return dispatch_command(
        app,
        Invocation{std::move(call.name), std::move(call.args), std::move(call.window),
                   [responder](commands::Reply reply) { answer(responder, std::move(reply)); }});
  });

  // Quitting asks long jobs to stop (Runtime::stopping): an update download gives up then, and
  // the background loops (which re-arm themselves) and streaming chat replies end.
  std::stop_callback stop_long_work(app.runtime().stopping(), [&app] {
    updates::state(app).stopping = true;
    subsystems(app).background->stop(app);
    // A voice-file download and the wake loader's retry wait end too.
    subsystems(app).wake->shut_down();
    // The voice thread uses the runtime and the windows, and a reply may be playing.
    subsystems(app).voice->shut_down();
  });
  return built->run(argc, argv);
}

}  // namespace kelo
