#pragma once
// The user's preferences and the few values that survive a restart, kept as "state.json" in
// the application-data folder.
//
// Threads: plain values and functions. `save` is called only under AppState's preferences
// lock (or by start-up before any other thread exists), so one writer at a time touches the
// file; the rename makes every save atomic for readers.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/auth.h"
#include "state/modes.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::prefs {

inline constexpr std::string_view kDefaultHotkey = "CommandOrControl+Shift+Space";
inline constexpr std::string_view kFileName = "state.json";

// Member initialisers are the defaults (`Prefs::default`).
struct Prefs {
  std::optional<std::string> last_seen;
  std::string hotkey{kDefaultHotkey};
  modes::VoiceMode voice_mode = modes::VoiceMode::Push;
  bool speak_replies = true;
  bool autostart = true;
  std::optional<std::string> conversation_id;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::optional<std::string> agent_name;
  std::optional<std::string> last_server;
  bool computer_access = false;
  bool data_access = false;
  bool auto_approve_checks = true;
  std::optional<std::string> device_key;

  bool operator==(const Prefs&) const = default;
};

// The largest preferences file read: a real one is a few hundred bytes.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// Reads the file; anything that goes wrong (no file, not UTF-8, not JSON, a bad value) gives
// the defaults. A file that exists but cannot be read as preferences is first copied beside it,
// so the next save does not destroy the user's only copy; anything at that place that cannot be
// read at all (a folder, a pipe, no access, over kMaxFileBytes) is moved aside whole. Either
// goes to "state.json.bad" or, when that is taken, the first free "state.json.bad-N", so no
// earlier copy is ever replaced. Each is logged.
Prefs load(const std::filesystem::path& path);

// Writes the file layout through files::write_atomically ("state.json.tmp", owner-only: the
// file holds the device key). The error is the system's text. A file at `path` that cannot be
// read is never replaced; a failed write leaves no temp file.
Status save(const std::filesystem::path& path, const Prefs& prefs);

// The file layout: two spaces per level, `"key": value`, no newline after the last brace.
std::string file_text(const Prefs& prefs);

// The one-time fix for a server address that the hosted service has retired. True when it
// changed anything (the session may be dropped).
bool migrate_retired_server(Prefs& prefs, std::optional<auth::Session>& session);

}  // namespace kelo::prefs

namespace kelo {

// The argument "update" of set_prefs: every key optional; absent or null leaves that
// preference unchanged.
struct PrefsUpdate {
  std::optional<std::string> hotkey;
  std::optional<modes::VoiceMode> voice_mode;
  std::optional<bool> speak_replies;
  std::optional<bool> autostart;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::optional<bool> computer_access;
  std::optional<bool> data_access;
  std::optional<bool> auto_approve_checks;

  bool operator==(const PrefsUpdate&) const = default;
};

}  // namespace kelo

template <>
struct kelo::json::Record<kelo::prefs::Prefs> {
  using P = kelo::prefs::Prefs;
  static constexpr auto D = json::Absent::Default;
  static constexpr auto fields = std::tuple{
      json::field("last_seen", &P::last_seen, D),
      json::field("hotkey", &P::hotkey, D),
      json::field("voice_mode", &P::voice_mode, D),
      json::field("speak_replies", &P::speak_replies, D),
      json::field("autostart", &P::autostart, D),
      json::field("conversation_id", &P::conversation_id, D),
      json::field("input_device", &P::input_device, D),
      json::field("output_device", &P::output_device, D),
      json::field("agent_name", &P::agent_name, D),
      json::field("last_server", &P::last_server, D),
      json::field("computer_access", &P::computer_access, D),
      json::field("data_access", &P::data_access, D),
      json::field("auto_approve_checks", &P::auto_approve_checks, D),
      json::field("device_key", &P::device_key, D),
  };
};

template <>
struct kelo::json::Record<kelo::PrefsUpdate> {
  using U = kelo::PrefsUpdate;
  static constexpr auto D = json::Absent::Default;
  static constexpr auto fields = std::tuple{
      json::field("hotkey", &U::hotkey, D),
      json::field("voice_mode", &U::voice_mode, D),
      json::field("speak_replies", &U::speak_replies, D),
      json::field("autostart", &U::autostart, D),
      json::field("input_device", &U::input_device, D),
      json::field("output_device", &U::output_device, D),
      json::field("computer_access", &U::computer_access, D),
      json::field("data_access", &U::data_access, D),
      json::field("auto_approve_checks", &U::auto_approve_checks, D),
  };
};
