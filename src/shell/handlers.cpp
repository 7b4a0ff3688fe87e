#include "shell/handlers.h"

#include "platform/platform.h"
#include "shell/greeting.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "shell/shortcut.h"
#include "state/app_state.h"
#include "util/log.h"
#include "util/runtime.h"

namespace kelo {
namespace {

// A session is stored; the client built to find out is dropped at once.
bool signed_in(const Shell& shell) { return shell.state && shell.state->client().ok(); }

void toggle_meeting(const Shell& shell) {
  shell.app.runtime().spawn([&shell] { shell.parts->meetings->toggle(shell.app); });
}

// The shortcut and the tray have no page to show a refusal: say it in a notification, a bus
// round trip that stays off the main thread.
void listen(const Shell& shell) {
  platform::App& app = shell.app;
  auto started = shell.parts->voice->start_listening(app);
  if (started) return;
  app.runtime().spawn_blocking([&app, sentence = started.error().sentence] {
    if (auto shown = app.notify("Kelo", sentence); !shown)
      log::warn(log::kTarget, "listen: {} ({})", sentence, shown.error().sentence);
  });
}

bool voice_files_ready(const Shell& shell) {
  auto root = voice_root(shell.app);
  return root && shell.parts->wake->assets_ready(*root);
}

void quit(const Shell& shell) {
  platform::App& app = shell.app;
  // Exiting now would drop the recording or the parts not yet uploaded: refuse and say why.
  if (shell.parts->meetings->busy(app)) {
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

void on_window_event(Shell& shell, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  platform::App& app = shell.app;
  if (event.label == "main") {
    // Without a tray host the tray's Quit is out of reach: closing the window is the way out,
    // with the same meeting guard.
    if (!app.tray_shown()) {
      quit(shell);
      event.prevent_close();
      return;
    }
    (void)app.hide_window("main");
    event.prevent_close();
  } else if (event.label == "splash") {
    greeting::finish(app, shell.greeting);
    event.prevent_close();
  }
}

void on_shortcut(const Shell& shell, std::string_view shortcut, KeyState state) {
  if (state != KeyState::Pressed) return;
  if (!signed_in(shell)) return;
  if (shortcut::same(shortcut, shortcut::kMeeting)) {
    toggle_meeting(shell);
    return;
  }
  listen(shell);
}

void on_tray_menu(const Shell& shell, std::string_view id) {
  platform::App& app = shell.app;
  if (id == "open") {
    show_main(app);
  } else if (id == "listen") {
    if (signed_in(shell))
      listen(shell);
    else
      show_main(app);
  } else if (id == "meeting") {
    if (signed_in(shell))
      toggle_meeting(shell);
    else
      show_main(app);
  } else if (id == "quit") {
    quit(shell);
  } else if (shell.state) {
    // The mode entries: the tray exists only once set-up has built the state.
    if (id == "mode_push") {
      set_voice_mode(*shell.state, modes::VoiceMode::Push);
    } else if (id == "mode_wake") {
      set_voice_mode(*shell.state, modes::VoiceMode::Wake);
      if (!voice_files_ready(shell)) {
        show_main(app);
        (void)app.emit("open-settings", Json(nullptr));
      }
    } else if (id == "mode_handsfree") {
      set_voice_mode(*shell.state, modes::VoiceMode::Handsfree);
    }
  }
}

}  // namespace kelo
