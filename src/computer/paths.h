#pragma once
// The one guard every file path of a task passes: only the user's home folder, never a place
// that holds credentials or private application data (ours included), never a network or
// device path. Symbolic links and ".." are resolved before the decision, so neither can lead
// out of the home folder. Pure functions of their inputs and the file system; any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::computer_tasks {

// "~", "~/…" and "~\…" become the home folder (a rest that is itself absolute replaces it);
// anything else is the trimmed text, unchanged.
std::filesystem::path resolve_path(std::string_view text, const std::filesystem::path& home);

// The canonical path (absolute, links resolved) or the refusal sentence. The text may hold
// any bytes: entry names from the system need not be UTF-8.
Result<std::filesystem::path> check_path(std::string_view text, const std::filesystem::path& home);

// Opens `path`, a canonical path that check_path gave for `home`, with `flags` (O_CLOEXEC and
// O_NOFOLLOW are added), walking from the home folder without following a link at any step:
// a folder on the way swapped for a link after the check is refused instead of followed out
// of home. The descriptor, or -1 with errno set (ELOOP or EXDEV for a link on the way).
int open_beneath(const std::filesystem::path& path, const std::filesystem::path& home, int flags);

// Whether any component of `path` is a protected name.
bool is_protected(const std::filesystem::path& path);

// The path as text for the user: invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace kelo::computer_tasks
