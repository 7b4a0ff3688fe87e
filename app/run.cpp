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
#include "shell/shell.h"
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

// Quitting, in this order: the update download gives up; the loops that re-arm themselves and
// the conversation side's requests end; a meeting stops recording and keeps what it has not
// sent, while the voice thread it paused is still there to be resumed; the computer-task loops
// and their commands end; the voice-file download and the wake loader's waits end; last the
// voice thread and the player, which the others may still have called. Each call is quick and
// final; the runtime then drains its pools.
void shut_down(const Subsystems& parts) {
  parts.updates->stopping = true;
  parts.background->shut_down();
  parts.meetings->shut_down();
  parts.computer->shut_down();
  parts.wake->shut_down();
  parts.voice->shut_down();
}

}  // namespace

int run(int argc, char** argv, const std::function<std::shared_ptr<const Subsystems>()>& compose) {
  const config::AppConfig config = build_configuration();
  const std::shared_ptr<const Subsystems> parts = compose();
  platform::SecretKeyring keyring;
  // What the shell keeps, the shared state included; declared before the application object so
  // that it outlives the runtime's tasks, which use it.
  std::optional<Shell> shell;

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
  shell.emplace(app, parts, app.clock().now());

  // The single-instance guard comes first: a second launch only tells this one and ends
  // before any other service or the set-up starts in it (GtkApp::run checks it first).
  app.on_second_instance([&app] { on_second_instance(app, {}, {}); });

  // Every callback arrives on the main thread, where set-up also builds the state.
  app.on_ready([&shell] { return setup_app(*shell); });
  app.on_window_event([&shell](platform::WindowEvent& event) { on_window_event(*shell, event); });
  app.set_command_handler(
      [&shell](platform::Invocation call) { return dispatch_command(*shell, std::move(call)); });

  // Quitting stops the runtime first (GtkApp's quit): the subsystems end then, while the
  // windows still answer, and before the runtime's threads are joined.
  std::stop_callback end_subsystems(app.runtime().stopping(),
                                    [&parts = *parts] { shut_down(parts); });
  return built->run(argc, argv);
}

}  // namespace kelo
