#pragma once
// Text helpers shared by the computer tasks: everything a task takes from the system (file
// names, file contents, program output) becomes UTF-8 here, and system errors get the one form
// the task sentences use. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::computer_tasks {

// `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode White_Space at both ends. Invalid UTF-8 is never taken for white space.
std::string_view trim(std::string_view text);
// Trims Unicode White_Space at the end only.
std::string_view trim_end(std::string_view text);

// Full Unicode lower-casing of valid UTF-8.
std::string lower(std::string_view text);

// Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view text);
// Byte length of the first `chars` scalar values (the whole text when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t chars);

// "{description} (os error {number})", e.g. "Permission denied (os error 13)".
std::string os_error(int errnum);

}  // namespace kelo::computer_tasks
