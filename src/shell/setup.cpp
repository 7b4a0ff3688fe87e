#include "shell/setup.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/platform.h"
#include "shell/greeting.h"
#include "shell/handlers.h"
#include "shell/native_presence.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "shell/shortcut.h"
#include "shell/tray.h"
#include "state/app_state.h"
#include "state/auth.h"
#include "state/logfile.h"
#include "state/prefs.h"
#include "state/subsystems.h"
#include "updates/updates.h"
#include "util/log.h"
#include "util/threads.h"
#include "util/version.h"

namespace kelo {
namespace {

std::mutex g_started_mutex;
std::optional<Clock::Instant> g_started;

// The start-up wake phrase for the tray: the stored name as it is, or "Kelo".
std::string tray_wake_phrase(const Subsystems& parts, const prefs::Prefs& prefs) {
  return parts.wake->phrase_text(prefs.agent_name ? *prefs.agent_name : "Kelo");
}

}  // namespace

void mark_started(Clock::Instant at) {
  std::lock_guard lock(g_started_mutex);
  if (!g_started) g_started = at;
}

std::optional<Clock::Instant> started_at() {
  std::lock_guard lock(g_started_mutex);
  return g_started;
}

bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == kHiddenFlag) return true;
  return false;
}

void on_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
  show_main(app);
}

Status setup_app(Shell& shell) {
  platform::App& app = shell.app;
  const std::shared_ptr<const Subsystems>& parts = shell.parts;
  // 1-3. The log, the start time, the first line.
  if (auto folder = app.log_dir()) logfile::init(*folder);
  mark_started(app.clock().now());
  log::info(log::kTarget, "Kelo {} starting", kVersion);

  // 4. The application-data folder.
  auto data = app.data_dir();
  if (!data) return fail("Kelo couldn't find its application-data folder.");

  // 5. A reset that the last run asked for. Set-up needs a finished reset and the stored session
  // before it builds anything, so it waits for them; the keychain and disk work itself runs on a
  // thread of its own, never on the main thread (the keychain's time limit bounds the wait).
  auto reset = threads::wait_off_main([&] { return complete_pending_reset(app, *data); });
  if (!reset) return unexpected(std::move(reset).error());

  // 6-7. Preferences and session, with the retired-address fix.
  const auto prefs_path = *data / prefs::kFileName;
  std::error_code first_ec;
  const bool first_start = !std::filesystem::exists(prefs_path, first_ec);
  prefs::Prefs prefs = prefs::load(prefs_path);
  // Launch at login is on by default for an installed copy only: one run from a build folder
  // would leave a login entry pointing into that folder. The person may still turn it on.
  if (first_start && parts->updates->settings.install_dir.empty()) prefs.autostart = false;
  std::optional<auth::Session> session;
  if (*reset != PendingReset::KeychainLeft) {
    if (auto stored = threads::wait_off_main([&] { return auth::read(app.keyring()); }); stored) {
      session = std::move(stored).value();
    } else {
      // Not the same as signed out: the user's sign-in may be there once the keychain answers.
      log::warn(log::kTarget, "keychain: couldn't read your sign-in ({}); starting signed out",
                stored.error().sentence);
    }
  }
  const bool had_session = session.has_value();
  if (prefs::migrate_retired_server(prefs, session)) {
    auto saved = threads::wait_off_main([&] {
      if (had_session && !session) auth::clear_quiet(app.keyring());
      return prefs::save(prefs_path, prefs);
    });
    // A full disk must not keep Kelo from starting: the fix stays in memory and reaches the
    // file with the next save that works.
    if (!saved)
      log::warn(log::kTarget, "couldn't save the updated connection: {}", saved.error().sentence);
    log::info(log::kTarget,
              "Updated retired hosted connection; sign in at the current Kelo address.");
  }
  // Kept in memory; it reaches the file with the next saved change.
  if (!prefs.last_server && session) prefs.last_server = session->server_url;

  // 8. Shared state.
  shell.state = std::make_shared<AppState>(app, prefs_path, prefs, session, parts);
  AppState* state = shell.state.get();
  parts->voice->install(app, *state);
  parts->wake->install(app, *state);
  parts->meetings->install(app, *state);
  parts->computer->install(app, *state);
  parts->background->install(app, *state);

  // 9. The voice thread and the speaker.
  parts->voice->spawn(app, prefs.voice_mode, prefs.input_device, prefs.output_device);

  // 10-11. Shortcuts and launch at login.
  if (auto hotkey = register_hotkey(shell, prefs.hotkey); !hotkey) {
    log::warn(log::kTarget, "hotkey: {}", hotkey.error().sentence);
    (void)register_hotkey(shell, shortcut::kDefaultTalk);
  }
  apply_autostart(app, prefs.autostart);

  // 12. Background tasks, no handles kept.
  parts->background->start_briefs(app);
  parts->wake->start_loader(app);
  parts->background->start_agent_name(app);
  // What an update interrupted by a crash or power cut left beside the install folder.
  app.runtime().spawn_blocking(
      [dir = parts->updates->settings.install_dir] { updates::remove_stale_staging(dir); });

  // 13-15. The tray: its menu, and its icon first drawn with the default window icon (no icon
  // given: the platform's own file of it); then the items other parts change.
  platform::TrayDescription tray;
  tray.id = std::string(tray::kIconId);
  tray.tooltip = std::string(tray::kTooltip);
  tray.menu = tray::menu(prefs.voice_mode, tray_wake_phrase(*parts, prefs));
  // Where the tray cannot hear a left click, a middle click opens Kelo as the first item does.
  tray.secondary_activate_item = "open";
  tray.on_select = [&shell](std::string_view id) { on_tray_menu(shell, id); };
  if (!app.default_window_icon()) return fail("app icon");
  if (auto created = app.create_tray(std::move(tray)); !created) return created;
  state->tray_meeting.set("meeting");
  state->tray_listen.set("listen");
  state->tray_modes.set(TrayModes{});

  // 16. The greeting, unless started at login.
  const bool hidden = started_hidden(app.args());
  if (!hidden) greeting::start(app, shell.greeting);

  // 17. The windows, all hidden but those that are configured visible and are neither "main"
  // (shown by the greeting or the user) nor "splash" (shown by its page).
  for (const platform::WindowDefinition& def : app.window_definitions()) {
    if (hidden && def.label == "splash") continue;
    const bool visible = def.visible && def.label != "main" && def.label != "splash";
    if (auto created = app.create_window(def.label, visible); !created) return created;
  }

  // 18-19. The tray animation; the computer-task loop.
  if (auto animation = native_presence::start(app, shell.presence); !animation) return animation;
  parts->computer->kick(app);
  return ok_status();
}

}  // namespace kelo
