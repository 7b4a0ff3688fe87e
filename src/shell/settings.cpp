#include "shell/settings.h"

#include <memory>

#include "platform/gtk/accelerator.h"
#include "platform/platform.h"
#include "shell/app_state.h"
#include "shell/handlers.h"
#include "shell/shortcut.h"
#include "shell/subsystems.h"
#include "util/log.h"

namespace kelo {

void set_voice_mode(platform::App& app, modes::VoiceMode mode) {
  app.state<AppState>().update_prefs([mode](prefs::Prefs& p) { p.voice_mode = mode; });
  subsystems(app).voice->set_mode(app, mode);
  if (auto tray = app.try_state<TrayModes>())
    for (const auto& [item_mode, item] : tray->items)
      (void)app.set_tray_item_checked(item, item_mode == mode);
  subsystems(app).wake->start_loader(app);
  publish_voice_status(app);
}

void apply_autostart(platform::App& app, bool on) {
  auto applied = app.set_autostart(on);
  if (!applied) log::warn(log::kTarget, "autostart: {}", applied.error().sentence);
}

namespace {

RegisteredShortcuts& registered(platform::App& app) {
  auto state = app.try_state<RegisteredShortcuts>();
  if (!state) {
    app.manage(std::make_shared<RegisteredShortcuts>());
    state = app.try_state<RegisteredShortcuts>();
  }
  return *state;
}

Status register_one(platform::App& app, RegisteredShortcuts& list, const std::string& accelerator) {
  auto done = app.register_shortcut(
      accelerator, [&app, accelerator] { on_shortcut(app, accelerator, KeyState::Pressed); });
  if (done) list.accelerators.push_back(accelerator);
  return done;
}

}  // namespace

Status register_hotkey(platform::App& app, std::string_view shortcut) {
  auto parsed = platform::parse_accelerator(shortcut);
  if (!parsed) return fail(fmt::format("That shortcut isn't valid: {}", parsed.error().sentence));

  RegisteredShortcuts& list = registered(app);
  std::lock_guard lock(list.mutex);
  for (const auto& accelerator : list.accelerators) (void)app.unregister_shortcut(accelerator);
  list.accelerators.clear();

  auto user = register_one(app, list, std::string(shortcut));
  if (!user)
    return fail(fmt::format("Couldn't use that shortcut (another app may own it): {}",
                            user.error().sentence));

  if (!shortcut::same(shortcut, shortcut::kMeeting)) {
    auto meeting = register_one(app, list, std::string(shortcut::kMeeting));
    if (!meeting) log::warn(log::kTarget, "meeting hotkey: {}", meeting.error().sentence);
  }
  return ok_status();
}

}  // namespace kelo
