#include "shell/settings.h"

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "platform/accelerator.h"
#include "platform/platform.h"
#include "shell/handlers.h"
#include "shell/shell.h"
#include "shell/shortcut.h"
#include "state/app_state.h"
#include "state/subsystems.h"
#include "state/update_state.h"
#include "util/log.h"

namespace kelo {

void set_voice_mode(AppState& state, modes::VoiceMode mode) {
  platform::App& app = state.app();
  state.update_prefs([mode](prefs::Prefs& p) { p.voice_mode = mode; });
  state.parts().voice->set_mode(app, mode);
  if (auto tray = state.tray_modes.get())
    for (const auto& [item_mode, item] : tray->items)
      (void)app.set_tray_item_checked(item, item_mode == mode);
  state.parts().wake->start_loader(app);
  publish_voice_status(state);
}

void apply_autostart(platform::App& app, bool on) {
  auto applied = app.set_autostart(on);
  if (!applied) log::warn(log::kTarget, "autostart: {}", applied.error().sentence);
}

namespace {

Status register_one(Shell& shell, const std::string& accelerator) {
  auto done = shell.app.register_shortcut(
      accelerator, [&shell, accelerator] { on_shortcut(shell, accelerator, KeyState::Pressed); });
  if (done) shell.shortcuts.accelerators.push_back(accelerator);
  return done;
}

}  // namespace

Status register_hotkey(Shell& shell, std::string_view shortcut) {
  auto parsed = platform::parse_accelerator(shortcut);
  if (!parsed) return fail(fmt::format("That shortcut isn't valid: {}", parsed.error().sentence));

  RegisteredShortcuts& list = shell.shortcuts;
  std::lock_guard lock(list.mutex);
  for (const auto& accelerator : list.accelerators)
    (void)shell.app.unregister_shortcut(accelerator);
  list.accelerators.clear();

  auto user = register_one(shell, std::string(shortcut));
  if (!user)
    return fail(fmt::format("Couldn't use that shortcut (another app may own it): {}",
                            user.error().sentence));

  if (!shortcut::same(shortcut, shortcut::kMeeting)) {
    auto meeting = register_one(shell, std::string(shortcut::kMeeting));
    if (!meeting) log::warn(log::kTarget, "meeting hotkey: {}", meeting.error().sentence);
  }
  return ok_status();
}

namespace {

// The preferences' side of an update; voice_mode is stored by set_voice_mode itself.
void apply_update(prefs::Prefs& p, const PrefsUpdate& u) {
  auto device = [](const std::string& name) {
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
  };
  if (u.hotkey) p.hotkey = *u.hotkey;
  if (u.speak_replies) p.speak_replies = *u.speak_replies;
  if (u.autostart) p.autostart = *u.autostart;
  if (u.input_device) p.input_device = device(*u.input_device);
  if (u.output_device) p.output_device = device(*u.output_device);
  if (u.computer_access) {
    p.computer_access = *u.computer_access;
    if (!p.computer_access) p.data_access = false;
  }
  if (u.data_access) p.data_access = *u.data_access && p.computer_access;
  if (u.auto_approve_checks) p.auto_approve_checks = *u.auto_approve_checks;
}

}  // namespace

Result<prefs::Prefs> set_prefs(Shell& shell, AppState& state, const PrefsUpdate& update) {
  platform::App& app = state.app();
  const prefs::Prefs old = state.prefs();

  if (update.hotkey && *update.hotkey != old.hotkey) {
    auto registered = register_hotkey(shell, *update.hotkey);
    if (!registered) {
      std::string sentence = registered.error().sentence;
      // The stored shortcut may be one that start-up could not use either: then the default
      // is what start-up fell back to, and the user must hear that theirs is not in force.
      if (auto restored = register_hotkey(shell, old.hotkey); !restored) {
        log::warn(log::kTarget, "hotkey: {}", restored.error().sentence);
        (void)register_hotkey(shell, shortcut::kDefaultTalk);
        if (!shortcut::same(old.hotkey, shortcut::kDefaultTalk)) sentence += kShortcutFellBack;
      }
      return fail(std::move(sentence));
    }
  }
  if (update.autostart) apply_autostart(app, *update.autostart);
  if (update.voice_mode) set_voice_mode(state, *update.voice_mode);
  const Subsystems& parts = state.parts();
  if (update.input_device)
    parts.voice->set_input_device(app, update.input_device->empty()
                                           ? std::nullopt
                                           : std::optional<std::string>(*update.input_device));
  if (update.output_device) parts.voice->set_output_device(app, *update.output_device);

  prefs::Prefs now = state.update_prefs([&update](prefs::Prefs& p) { apply_update(p, update); });

  const bool old_data_access = old.computer_access && old.data_access;
  if ((update.computer_access && *update.computer_access != old.computer_access) ||
      (update.data_access && *update.data_access != old_data_access))
    parts.computer->kick(app);
  return now;
}

Status reset_computer(AppState& state) {
  platform::App& app = state.app();
  if (state.parts().meetings->busy(app)) return fail(std::string(kResetDuringMeeting));
  if (state.voice_status.with([](const modes::VoiceStatus& s) { return s.downloading; }))
    return fail(std::string(kResetDuringVoiceDownload));
  // The restart would cut an install short and leave a half-replaced program.
  if (state.parts().updates->installing.load()) return fail(std::string(kResetDuringUpdate));

  if (auto off = app.set_autostart(false); !off) return off;
  if (auto cleared = auth::clear(app.keyring()); !cleared) return cleared;
  auto data = app.data_dir();
  if (!data) return fail("Kelo couldn't find its application-data folder.");
  std::error_code ec;
  std::filesystem::create_directories(*data, ec);
  if (ec) return fail(ec.message());
  {
    std::ofstream marker(*data / kResetMarker, std::ios::binary | std::ios::trunc);
    marker << kResetWhole;
    marker.flush();
    if (!marker) return fail(std::error_code(errno, std::generic_category()).message());
  }
  app.restart();
  return ok_status();
}

namespace {

// Existence by the entry's own metadata: a link is not followed out of the data folder, and an
// entry whose metadata cannot be read counts as absent.
bool exists_here(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

Status remove_entry(const std::filesystem::path& path, bool folder) {
  if (!exists_here(path)) return ok_status();
  std::error_code ec;
  if (folder)
    std::filesystem::remove_all(path, ec);
  else
    std::filesystem::remove(path, ec);
  if (ec) return fail(fmt::format("Couldn't remove {}: {}", path.string(), ec.message()));
  return ok_status();
}

std::string read_small(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Replaces the marker's text at once (a crash leaves the old marker or the new one).
Status rewrite_marker(const std::filesystem::path& marker, std::string_view text) {
  auto tmp = marker;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return fail(fmt::format("Couldn't write {}", tmp.string()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, marker, ec);
  if (ec) return fail(fmt::format("Couldn't write {}: {}", marker.string(), ec.message()));
  return ok_status();
}

}  // namespace

Result<PendingReset> complete_pending_reset(platform::App& app,
                                            const std::filesystem::path& data_dir) {
  const auto marker = data_dir / kResetMarker;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(marker, ec)) return PendingReset::None;
  const bool keychain_only = read_small(marker) == kResetKeychainOnly;

  auto cleared = auth::clear(app.keyring());
  if (!cleared)
    log::warn(log::kTarget, "reset: {} (tried again at the next start)", cleared.error().sentence);

  if (!keychain_only) {
    for (const char* folder : {"vosk", "meetings"})
      if (auto removed = remove_entry(data_dir / folder, true); !removed)
        return unexpected(std::move(removed).error());
    for (const char* file : {"state.json", "state.json.tmp"})
      if (auto removed = remove_entry(data_dir / file, false); !removed)
        return unexpected(std::move(removed).error());
  }

  if (!cleared) {
    if (!keychain_only)
      if (auto kept = rewrite_marker(marker, kResetKeychainOnly); !kept)
        return unexpected(std::move(kept).error());
    return PendingReset::KeychainLeft;
  }
  std::filesystem::remove(marker, ec);
  if (ec) return fail(fmt::format("Couldn't remove {}: {}", marker.string(), ec.message()));
  return PendingReset::Done;
}

}  // namespace kelo
