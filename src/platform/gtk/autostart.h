#pragma once
// Launch at login as an XDG autostart entry: a desktop file in the user's autostart folder whose
// command starts the program with "--hidden". Turning it off removes the file.
//
// Thread-safe: plain file operations.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::platform::gtk {

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop
std::filesystem::path autostart_file(std::string_view identifier);

// The desktop entry that starts `executable` with "--hidden".
std::string autostart_entry(std::string_view name, const std::filesystem::path& executable);

// One argument of a desktop entry's Exec line, quoted so that spaces, quotes, "$", "`", "\"
// and "%" in it reach the program unchanged (before the key file's own escaping).
std::string quote_exec_argument(std::string_view argument);

Status write_autostart(const std::filesystem::path& file, std::string_view name,
                       const std::filesystem::path& executable, bool enabled);
// True when the entry exists and is not hidden or disabled.
Result<bool> read_autostart(const std::filesystem::path& file);

}  // namespace kelo::platform::gtk
