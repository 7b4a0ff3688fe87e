#pragma once
// Voice modes, the rest state and the voice status the page shows, with the one operation
// that rebuilds and publishes that status.
//
// Threads: every function may be called from any thread (commands, the tray, background tasks,
// the voice thread). `publish_voice_status` takes AppState's locks one after the other and emits
// "voice-status" while it holds the voice-status lock, so statuses leave in the order in which
// they were stored; emit() only queues the event, so that never waits on the main thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.h"

namespace kelo::platform {
class App;
}

namespace kelo::modes {

enum class VoiceMode : std::uint8_t { Push, Wake, Handsfree };

// Written only; the voice thread sets it.
enum class Rest : std::uint8_t { Awake, Standby, Asleep };

struct VoiceStatus {
  VoiceMode mode = VoiceMode::Push;
  bool assets_ready = false;
  bool wake_ready = false;
  bool downloading = false;
  std::optional<std::string> reason;
  Rest rest = Rest::Awake;
  std::string wake_phrase;
  std::optional<std::string> wake_note;
  std::string agent_name;

  bool operator==(const VoiceStatus&) const = default;
};

inline constexpr std::string_view kDownloadingReason = "Downloading the voice files…";

// The reason that the wake mode gives by itself (no microphone problem), from the decision
// table: `previous` is the reason stored before, which keeps a failure text of the wake-phrase
// loader until the detector loads.
std::optional<std::string> wake_reason(VoiceMode mode, bool downloading, bool assets_ready,
                                       bool wake_ready, const std::optional<std::string>& previous,
                                       std::string_view wake_phrase);

// The tray's wake-mode entry: "Voice: “{phrase}”".
std::string wake_mode_label(std::string_view wake_phrase);

}  // namespace kelo::modes

namespace kelo {

class AppState;

// Rebuilds the voice status, stores it, emits "voice-status" and renames the tray's wake entry.
void publish_voice_status(AppState& state);
// Replaces the microphone problem reported by the voice thread (none clears it), then publishes.
void note_voice_reason(AppState& state, std::optional<std::string> reason);
// The assistant's name from the server: stored when it changes the effective name, which also
// reloads the wake-phrase detector and publishes the status.
void note_agent_name(AppState& state, std::string_view name);
// Emits "read-aloud" {"state": state}; a failed emit is ignored.
void read_aloud_state(platform::App& app, std::string_view state);

}  // namespace kelo

template <>
struct kelo::json::EnumNames<kelo::modes::VoiceMode> {
  static constexpr std::array names{std::pair{kelo::modes::VoiceMode::Push, "push"},
                                    std::pair{kelo::modes::VoiceMode::Wake, "wake"},
                                    std::pair{kelo::modes::VoiceMode::Handsfree, "handsfree"}};
};

template <>
struct kelo::json::EnumNames<kelo::modes::Rest> {
  static constexpr std::array names{std::pair{kelo::modes::Rest::Awake, "awake"},
                                    std::pair{kelo::modes::Rest::Standby, "standby"},
                                    std::pair{kelo::modes::Rest::Asleep, "asleep"}};
};

template <>
struct kelo::json::Record<kelo::modes::VoiceStatus> {
  using S = kelo::modes::VoiceStatus;
  static constexpr auto fields = std::tuple{
      json::field("mode", &S::mode),
      json::field("assets_ready", &S::assets_ready),
      json::field("wake_ready", &S::wake_ready),
      json::field("downloading", &S::downloading),
      json::field("reason", &S::reason, json::Absent::None),
      json::field("rest", &S::rest),
      json::field("wake_phrase", &S::wake_phrase),
      json::field("wake_note", &S::wake_note, json::Absent::None),
      json::field("agent_name", &S::agent_name),
  };
};
