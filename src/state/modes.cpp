#include "state/modes.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "state/app_state.h"
#include "state/subsystems.h"

namespace kelo::modes {

std::optional<std::string> wake_reason(VoiceMode mode, bool downloading, bool assets_ready,
                                       bool wake_ready, const std::optional<std::string>& previous,
                                       std::string_view wake_phrase) {
  if (mode != VoiceMode::Wake) return std::nullopt;
  if (downloading) return std::string(kDownloadingReason);
  if (!assets_ready)
    return fmt::format("Download the voice files in Settings to use “{}”.", wake_phrase);
  if (wake_ready) return std::nullopt;
  // Files complete, detector not loaded: keep a failure text of the loader, drop the hints.
  if (!previous || previous->compare(0, 8, "Download") == 0) return std::nullopt;
  return previous;
}

std::string wake_mode_label(std::string_view wake_phrase) {
  return fmt::format("Voice: “{}”", wake_phrase);
}

}  // namespace kelo::modes

namespace kelo {

void publish_voice_status(AppState& state) {
  platform::App& app = state.app();
  const Subsystems& parts = state.parts();

  const modes::VoiceMode mode = state.prefs().voice_mode;
  const std::string name = state.agent_name();
  auto root = voice_root(app);
  const bool assets_ready = root && parts.wake->assets_ready(*root);
  const modes::Rest rest = state.rest.get();

  auto wake = state.wake.get();
  const bool wake_ready = wake.has_value();
  std::string wake_phrase = wake ? wake->phrase_text : parts.wake->phrase_text(name);
  std::optional<std::string> wake_note = wake ? wake->phrase_note : std::nullopt;

  std::optional<std::string> mic_reason = state.voice_reason.get();
  if (mode == modes::VoiceMode::Push || rest == modes::Rest::Asleep) mic_reason.reset();

  state.voice_status.with([&](modes::VoiceStatus& status) {
    auto wake_reason = modes::wake_reason(mode, status.downloading, assets_ready, wake_ready,
                                          status.reason, wake_phrase);
    status = modes::VoiceStatus{
        .mode = mode,
        .assets_ready = assets_ready,
        .wake_ready = wake_ready,
        .downloading = status.downloading,
        .reason = mic_reason ? std::move(mic_reason) : std::move(wake_reason),
        .rest = rest,
        .wake_phrase = wake_phrase,
        .wake_note = std::move(wake_note),
        .agent_name = name,
    };
    // Under the lock, so events leave in the order in which statuses were stored.
    (void)app.emit("voice-status", json::write(status));
  });

  if (auto tray = state.tray_modes.get()) {
    for (const auto& [item_mode, item] : tray->items)
      if (item_mode == modes::VoiceMode::Wake)
        (void)app.set_tray_item_text(item, modes::wake_mode_label(wake_phrase));
  }
}

void note_voice_reason(AppState& state, std::optional<std::string> reason) {
  state.voice_reason.set(std::move(reason));
  publish_voice_status(state);
}

void note_agent_name(AppState& state, std::string_view name) {
  std::string trimmed(trim_white_space(name));
  std::string next = trimmed.empty() ? std::string(kDefaultAgentName) : trimmed;
  // Read first, update after: the preferences lock is not recursive.
  if (next == state.agent_name()) return;
  state.update_prefs([&](prefs::Prefs& p) { p.agent_name = next; });
  state.parts().wake->start_loader(state.app());
  publish_voice_status(state);
}

void read_aloud_state(platform::App& app, std::string_view state) {
  (void)app.emit("read-aloud", Json{{"state", state}});
}

}  // namespace kelo
