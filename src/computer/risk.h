#pragma once
// The warning an approval card shows for a command that looks dangerous: eleven ordered
// patterns, each with the sentence that names what the command may do. The list only informs
// the user; it never blocks a command, and no match does not make a command safe.
// Built once at the first call and shared read-only; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::computer_tasks {

// Longer commands are not searched: no one reads one that long on a card before approving it.
inline constexpr std::size_t kMaxJudgedBytes = 64 * 1024;
// The warning of a command too long or too intricate to be searched within the limits.
inline constexpr std::string_view kUnjudged =
    "It is too long or too complex for Kelo to check; read it carefully.";

// The reason of the first pattern that matches anywhere in `command`; none when none does;
// kUnjudged when `command` is too long or a search gave up.
std::optional<std::string> risky_command(std::string_view command);

}  // namespace kelo::computer_tasks
