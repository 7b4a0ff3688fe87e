#pragma once
// Small text helpers of the server client: Unicode white-space trimming, lossy UTF-8 and the
// percent-encoding used for path segments and query values. Pure functions; any thread.

#include <string>
#include <string_view>

#include "util/text.h"

namespace kelo::api {

// Trimming and lossy UTF-8 are the program's shared ones (util/text.h).
using text::lossy_utf8;
using text::trim_white_space;

// Keeps ASCII letters, digits and "-", ".", "_", "~"; every other byte becomes "%XX" with
// upper-case hexadecimal digits. An empty text gives the empty text.
std::string percent_encode(std::string_view text);

}  // namespace kelo::api
