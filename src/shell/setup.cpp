#include "shell/setup.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/platform.h"
#include "shell/app_state.h"
#include "shell/auth.h"
#include "shell/greeting.h"
#include "shell/handlers.h"
#include "shell/logfile.h"
#include "shell/native_presence.h"
#include "shell/png_image.h"
#include "shell/prefs.h"
#include "shell/settings.h"
#include "shell/shortcut.h"
#include "shell/subsystems.h"
#include "shell/tray.h"
#include "util/log.h"
#include "util/version.h"

namespace kelo {
namespace {

std::mutex g_started_mutex;
std::optional<Clock::Instant> g_started;

// The start-up wake phrase for the tray: the stored name as it is, or "Kelo".
std::string tray_wake_phrase(platform::App& app, const prefs::Prefs& prefs) {
  return subsystems(app).wake->phrase_text(prefs.agent_name ? *prefs.agent_name : "Kelo");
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

void register_run_states(platform::App& app) {
  app.manage(std::make_shared<greeting::Greeting>());
  app.manage(std::make_shared<native_presence::NativePresence>(app.clock().now()));
}

void on_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
  show_main(app);
}

Status setup_app(platform::App& app, Host& host) {
  // 1-3. The log, the start time, the first line.
  if (auto folder = app.log_dir()) logfile::init(*folder);
  mark_started(app.clock().now());
  log::info(log::kTarget, "Kelo {} starting", kVersion);

  // 4. The application-data folder.
  auto data = app.data_dir();
  if (!data) return fail("Kelo couldn't find its application-data folder.");

  // 5. A reset that the last run asked for.
  auto reset = complete_pending_reset(app, *data);
  if (!reset) return unexpected(std::move(reset).error());

  // 6-7. Preferences and session, with the retired-address fix.
  const auto prefs_path = *data / prefs::kFileName;
  prefs::Prefs prefs = prefs::load(prefs_path);
  std::optional<auth::Session> session;
  if (*reset != PendingReset::KeychainLeft) session = auth::load(app.keyring());
  const bool had_session = session.has_value();
  if (prefs::migrate_retired_server(prefs, session)) {
    if (had_session && !session) auth::clear_quiet(app.keyring());
    auto saved = prefs::save(prefs_path, prefs);
    if (!saved) return saved;
    log::info(log::kTarget,
              "Updated retired hosted connection; sign in at the current Kelo address.");
  }
  // Kept in memory; it reaches the file with the next saved change.
  if (!prefs.last_server && session) prefs.last_server = session->server_url;

  // 8. Shared state.
  app.manage(std::make_shared<AppState>(prefs_path, prefs, session));
  const Subsystems& parts = subsystems(app);
  parts.meetings->install(app);
  parts.computer->install(app);

  // 9. The voice thread and the speaker.
  parts.voice->spawn(app, prefs.voice_mode, prefs.input_device, prefs.output_device);

  // 10-11. Shortcuts and launch at login.
  if (auto hotkey = register_hotkey(app, prefs.hotkey); !hotkey) {
    log::warn(log::kTarget, "hotkey: {}", hotkey.error().sentence);
    (void)register_hotkey(app, shortcut::kDefaultTalk);
  }
  apply_autostart(app, prefs.autostart);

  // 12. Background tasks, no handles kept.
  parts.background->start_briefs(app);
  parts.wake->start_loader(app);
  parts.background->start_agent_name(app);

  // 13-14. The tray menu and the items other parts change.
  auto menu = host.build_tray_menu(tray::menu(prefs.voice_mode, tray_wake_phrase(app, prefs)),
                                   [&app](std::string_view id) { on_tray_menu(app, id); });
  if (!menu) return menu;
  app.manage(std::make_shared<TrayMeeting>());
  app.manage(std::make_shared<TrayListen>());
  app.manage(std::make_shared<TrayModes>());

  // 15. The tray icon, first drawn with the default window icon.
  auto icon = host.default_window_icon();
  if (!icon) return fail("app icon");
  const auto icon_path = *data / "tray" / "kelo.png";
  std::error_code ec;
  std::filesystem::create_directories(icon_path.parent_path(), ec);
  if (auto written = png::write_file(icon_path, *icon); !written) return written;
  auto tray_icon = host.build_tray_icon(tray::kIconId, icon_path, tray::kTooltip,
                                        [&app](const tray::Click& c) { on_tray_click(app, c); });
  if (!tray_icon) return tray_icon;

  // 16. The greeting, unless started at login.
  const bool hidden = started_hidden(host.args());
  if (!hidden) greeting::start(app);

  // 17. The windows, all hidden but those that are configured visible and are neither "main"
  // (shown by the greeting or the user) nor "splash" (shown by its page).
  for (const WindowDefinition& def : host.window_definitions()) {
    if (hidden && def.label == "splash") continue;
    const bool visible = def.visible && def.label != "main" && def.label != "splash";
    if (auto created = host.create_window(def.label, visible); !created) return created;
  }

  // 18-19. The tray animation; the computer-task loop.
  if (auto animation = native_presence::start(app); !animation) return animation;
  parts.computer->kick(app);
  return ok_status();
}

}  // namespace kelo
