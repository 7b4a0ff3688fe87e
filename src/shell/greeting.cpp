#include "shell/greeting.h"

#include "state/app_state.h"
#include "util/clock.h"
#include "util/runtime.h"

namespace kelo::greeting {

void start(platform::App& app, Greeting& greeting) {
  greeting.pending.store(true);
  auto timer =
      app.runtime().after(app.clock(), kTimeout, [&app, &greeting] { finish(app, greeting); });
  std::lock_guard lock(greeting.mutex);
  if (greeting.timer) greeting.timer->cancel();  // one greeting, one timer
  greeting.timer = std::move(timer);
}

void finish(platform::App& app, Greeting& greeting) {
  if (!greeting.pending.exchange(false)) return;
  {
    std::lock_guard lock(greeting.mutex);
    if (greeting.timer) greeting.timer->cancel();
  }
  if (app.has_window("splash")) (void)app.destroy_window("splash");
  show_main(app);
}

void greeting_ready(platform::App& app, const Greeting& greeting, std::string_view window) {
  if (window != "splash") return;
  if (!greeting.pending.load()) return;
  (void)app.show_window("splash");
}

void finish_greeting(platform::App& app, Greeting& greeting, std::string_view window) {
  if (window != "splash") return;
  finish(app, greeting);
}

}  // namespace kelo::greeting
