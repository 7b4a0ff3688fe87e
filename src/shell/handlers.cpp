#include "shell/handlers.h"

#include "platform/platform.h"
#include "shell/greeting.h"
#include "shell/settings.h"
#include "shell/shortcut.h"
#include "state/app_state.h"
#include "state/subsystems.h"
#include "util/log.h"
#include "util/runtime.h"

namespace kelo {
namespace {

// A session is stored; the client built to find out is dropped at once.
bool signed_in(platform::App& app) {
  auto state = app.try_state<AppState>();
  return state && state->client().ok();
}

void toggle_meeting(platform::App& app) {
  app.runtime().spawn([&app] { subsystems(app).meetings->toggle(app); });
}

// The shortcut and the tray have no page to show a refusal: say it in a notification.
void listen(platform::App& app) {
  auto started = subsystems(app).voice->start_listening(app);
  if (!started && !app.notify("Kelo", started.error().sentence))
    log::warn(log::kTarget, "listen: {}", started.error().sentence);
}

bool voice_files_ready(platform::App& app) {
  auto root = voice_root(app);
  return root && subsystems(app).wake->assets_ready(*root);
}

void quit(platform::App& app) {
  // Exiting now would drop the recording or the parts not yet uploaded: refuse and say why.
  if (subsystems(app).meetings->busy(app)) {
    log::warn(log::kTarget, "quit refused: a meeting is being recorded or saved");
    show_main(app);
    if (!app.notify("Kelo", kQuitDuringMeeting)) {
      // No notification service: say it in a dialog, which must not block the main thread.
      app.runtime().spawn_blocking(
          [&app] { (void)app.ask("Kelo", kQuitDuringMeeting, "OK", "Cancel"); });
    }
    return;
  }
  app.exit(0);
}

}  // namespace

bool on_window_event(platform::App& app, std::string_view window, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return false;
  if (window == "main") {
    // Without a tray host the tray's Quit is out of reach: closing the window is the way out,
    // with the same meeting guard.
    if (!app.tray_shown()) {
      quit(app);
      return true;
    }
    (void)app.hide_window("main");
    return true;
  }
  if (window == "splash") {
    greeting::finish(app);
    return true;
  }
  return false;
}

void on_shortcut(platform::App& app, std::string_view shortcut, KeyState state) {
  if (state != KeyState::Pressed) return;
  if (!signed_in(app)) return;
  if (shortcut::same(shortcut, shortcut::kMeeting)) {
    toggle_meeting(app);
    return;
  }
  listen(app);
}

void on_tray_menu(platform::App& app, std::string_view id) {
  if (id == "open") {
    show_main(app);
  } else if (id == "listen") {
    if (signed_in(app))
      listen(app);
    else
      show_main(app);
  } else if (id == "meeting") {
    if (signed_in(app))
      toggle_meeting(app);
    else
      show_main(app);
  } else if (id == "mode_push") {
    set_voice_mode(app, modes::VoiceMode::Push);
  } else if (id == "mode_wake") {
    set_voice_mode(app, modes::VoiceMode::Wake);
    if (!voice_files_ready(app)) {
      show_main(app);
      (void)app.emit("open-settings", Json(nullptr));
    }
  } else if (id == "mode_handsfree") {
    set_voice_mode(app, modes::VoiceMode::Handsfree);
  } else if (id == "quit") {
    quit(app);
  }
}

void on_tray_click(platform::App& app, const tray::Click& click) {
  if (click.kind == tray::Click::Kind::Click && click.button == tray::Click::Button::Left &&
      click.state == tray::Click::State::Released)
    show_main(app);
}

}  // namespace kelo
