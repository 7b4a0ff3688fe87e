#include "shell/handlers.h"

#include "platform/platform.h"
#include "shell/greeting.h"
#include "shell/settings.h"
#include "shell/shortcut.h"
#include "state/app_state.h"
#include "util/log.h"
#include "util/runtime.h"

namespace kelo {
namespace {

// A session is stored; the client built to find out is dropped at once.
bool signed_in(platform::App& app) {
  auto state = app.try_state<AppState>();
  return state && state->client().ok();
}

const Subsystems& parts(platform::App& app) { return app.state<AppState>().parts(); }

void toggle_meeting(platform::App& app) {
  app.runtime().spawn([&app] { parts(app).meetings->toggle(app); });
}

// The shortcut and the tray have no page to show a refusal: say it in a notification, a bus
// round trip that stays off the main thread.
void listen(platform::App& app) {
  auto started = parts(app).voice->start_listening(app);
  if (started) return;
  app.runtime().spawn_blocking([&app, sentence = started.error().sentence] {
    if (auto shown = app.notify("Kelo", sentence); !shown)
      log::warn(log::kTarget, "listen: {} ({})", sentence, shown.error().sentence);
  });
}

bool voice_files_ready(platform::App& app) {
  auto root = voice_root(app);
  return root && parts(app).wake->assets_ready(*root);
}

void quit(platform::App& app) {
  // Exiting now would drop the recording or the parts not yet uploaded: refuse and say why.
  if (parts(app).meetings->busy(app)) {
    log::warn(log::kTarget, "quit refused: a meeting is being recorded or saved");
    show_main(app);
    app.runtime().spawn_blocking([&app] {
      // No notification service: say it in a dialog instead.
      if (auto shown = app.notify("Kelo", kQuitDuringMeeting); !shown) {
        log::warn(log::kTarget, "quit refused: {}", shown.error().sentence);
        (void)app.ask("Kelo", kQuitDuringMeeting, "OK", "Cancel");
      }
    });
    return;
  }
  app.exit(0);
}

}  // namespace

void on_window_event(platform::App& app, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  if (event.label == "main") {
    // Without a tray host the tray's Quit is out of reach: closing the window is the way out,
    // with the same meeting guard.
    if (!app.tray_shown()) {
      quit(app);
      event.prevent_close();
      return;
    }
    (void)app.hide_window("main");
    event.prevent_close();
  } else if (event.label == "splash") {
    greeting::finish(app);
    event.prevent_close();
  }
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

}  // namespace kelo
