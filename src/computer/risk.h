#pragma once
// The warning an approval card shows for a command that looks dangerous: eleven ordered
// patterns, each with the sentence that names what the command may do. The list only informs
// the user; it never blocks a command, and no match does not make a command safe.
// Built once at the first call and shared read-only; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kelo::computer_tasks {

// The reason of the first pattern that matches anywhere in `command`; none when none does.
std::optional<std::string> risky_command(std::string_view command);

}  // namespace kelo::computer_tasks
