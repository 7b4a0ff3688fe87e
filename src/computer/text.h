#pragma once
// Text for the computer tasks: everything a task takes from the system (file names, file
// contents, program output) becomes UTF-8 through util/text's helpers, named here as the tasks'
// code uses them; system errors get the one form the task sentences use. Pure functions; any
// thread.

#include <string>
#include <string_view>

#include "util/text.h"

namespace kelo::computer_tasks {

using text::char_count;
using text::lossy_utf8;
using text::lower;
using text::prefix_bytes;
using text::trim_end;

// Trims Unicode White_Space at both ends. Invalid UTF-8 is never taken for white space.
inline std::string_view trim(std::string_view value) { return text::trim_white_space(value); }

// "{description} (os error {number})", e.g. "Permission denied (os error 13)".
std::string os_error(int errnum);

}  // namespace kelo::computer_tasks
