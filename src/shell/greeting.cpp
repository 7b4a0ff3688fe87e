#include "shell/greeting.h"

#include "state/app_state.h"
#include "util/clock.h"
#include "util/runtime.h"

namespace kelo::greeting {

void start(platform::App& app) {
  auto greeting = app.try_state<Greeting>();
  if (!greeting) return;
  greeting->pending.store(true);
  std::stop_token stop = greeting->timer_stop.get_token();
  // Sleeping is blocking work: it goes to the blocking pool, not to a worker.
  app.runtime().spawn_blocking([&app, greeting, stop] {
    // Quitting ends the wait too.
    std::stop_callback on_quit(app.runtime().stopping(),
                               [greeting] { greeting->timer_stop.request_stop(); });
    if (app.clock().sleep_for(kTimeout, stop)) finish(app);
  });
}

void finish(platform::App& app) {
  auto greeting = app.try_state<Greeting>();
  if (!greeting) return;
  if (!greeting->pending.exchange(false)) return;
  greeting->timer_stop.request_stop();
  if (app.has_window("splash")) (void)app.destroy_window("splash");
  show_main(app);
}

void greeting_ready(platform::App& app, std::string_view window) {
  if (window != "splash") return;
  auto greeting = app.try_state<Greeting>();
  if (!greeting || !greeting->pending.load()) return;
  (void)app.show_window("splash");
}

void finish_greeting(platform::App& app, std::string_view window) {
  if (window != "splash") return;
  finish(app);
}

}  // namespace kelo::greeting
