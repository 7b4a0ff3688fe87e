#pragma once
// The command task: one shell command the user approved, run in zsh (or, for administrator
// rights, through pkexec), with its output captured and cut and a time limit of 1 to 300 s.
//
// The command runs in a process group of its own, and the whole group is killed at the time
// limit, so a background child cannot keep the task alive; the task also stops waiting for
// the output shortly after the shell has gone, should something outside the group still hold
// the pipes. Each stream keeps at most kKeptBytes and drains the rest, so a flood of output
// cannot exhaust memory.
//
// Blocking: up to the time limit plus a few seconds. Any thread; runs share nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/computer_tasks.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::computer_tasks {

inline constexpr const char* kShell = "/bin/zsh";
// Absolute, so that nothing placed earlier on the search path can stand in for it.
inline constexpr const char* kAdminHelper = "/usr/bin/pkexec";
inline constexpr std::uint32_t kDefaultTimeoutSecs = 60;
inline constexpr std::uint32_t kMaxTimeoutSecs = 300;
// Kept per stream: the output is cut at 60,000 characters of up to 4 bytes, plus a margin.
inline constexpr std::size_t kKeptBytes = 256 * 1024;

// A program and its arguments; no shell in between.
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const CommandLine&) const = default;
};

struct Captured {
  std::string stdout_text;  // UTF-8, U+FFFD for invalid sequences
  std::string stderr_text;
  std::uint64_t stdout_cut = 0;  // characters that came after the kept bytes
  std::uint64_t stderr_cut = 0;
  std::optional<int> wait_status;  // none when stopped at the limit or not known
  bool timed_out = false;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // The run, or the sentence "Couldn't start the command: {error}".
  virtual Result<Captured> run(const CommandLine& command, std::uint32_t timeout_secs) = 0;
};

// Starts and captures processes for real (spawn_capture).
ProcessRunner& system_runner();

// Quitting: ends every command still running (its whole process group: TERM, then KILL after
// a short wait) and the thread that reaps stragglers; commands asked for later do not start.
// Blocks up to about two seconds.
void end_running_commands();

Result<Captured> spawn_capture(const CommandLine& command, std::uint32_t timeout_secs);
Outcome command_outcome(const Captured& captured, std::uint32_t timeout_secs);

// The process for a trimmed command: zsh as a login shell, or the administrator helper running
// zsh (the command travels as one argument, so nothing needs quoting).
CommandLine command_line(std::string_view command, bool admin);
// "timeout_s": 0 becomes 1, above 300 becomes 300; anything but a non-negative integer is 60.
std::uint32_t time_limit(const Json& args);

Outcome run_command(const Json& args, ProcessRunner& runner);

}  // namespace kelo::computer_tasks
