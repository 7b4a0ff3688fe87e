#pragma once
// Carrying out one task the assistant asked of this computer, after the user approved it:
// `execute` picks the handler of the task's kind and always answers with an `Outcome`, never
// an error and never an exception. Music control takes its own road (media.h).
//
// Blocking: a command may run up to its time limit (at most 300 s), the health check samples
// for 200 ms. Call it on the runtime's blocking pool, never on the main thread. Calls share no
// state, so several may run side by side.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kelo::computer_tasks {

class ProcessRunner;
class SystemSource;
struct ProfilePlaces;

struct Outcome {
  std::string output;                     // for the user; empty when the task failed early
  std::string error;                      // the failure sentence; empty = none
  std::optional<std::int32_t> exit_code;  // commands that ended normally only
  std::optional<Json> data;               // a successful data kind's object, keys in byte order
  bool ok = false;

  static Outcome fail(std::string message);
  static Outcome success(std::string output, Json data);
};

// The outside world the handlers use, replaceable by tests. Unset members use the real thing.
struct Services {
  ProcessRunner* runner = nullptr;        // run_command
  SystemSource* system = nullptr;         // system_info
  const ProfilePlaces* places = nullptr;  // scan_profile
};

// `home` is the user's home folder. An empty, relative or root home counts as unknown: every
// file task is then refused ("The home folder is unavailable.") rather than falling back to
// the working folder, which for a program started at login is "/".
Outcome execute(std::string_view kind, const Json& args, const std::filesystem::path& home);
Outcome execute(std::string_view kind, const Json& args, const std::filesystem::path& home,
                const Services& services);

// Whether the kind needs the user's data access besides computer access.
bool is_data_kind(std::string_view kind);

// At most 60,000 characters, then "\n[{n} more characters cut]".
std::string cap_text(std::string_view text);
// As cap_text, for a text of which `uncounted` further characters were never kept.
std::string cap_text(std::string_view text, std::uint64_t uncounted);

// "1.5 KB": one decimal (ties to even), units B to TB.
std::string human_size(std::uint64_t bytes);

// A copy of `value` whose objects, at every depth, list their keys in ascending byte order:
// the form of every object this subsystem sends.
Json sorted_keys(const Json& value);

}  // namespace kelo::computer_tasks
