#pragma once
// Small text helpers of the server client: Unicode white-space trimming, lossy UTF-8 and the
// percent-encoding used for path segments and query values. Pure functions; any thread.

#include <string>
#include <string_view>

namespace kelo::api {

// Removes Unicode White_Space (U+0009..000D, U+0020, U+0085, U+00A0, U+1680, U+2000..200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text. Bytes that are not
// valid UTF-8 are never removed.
std::string_view trim_white_space(std::string_view text);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Keeps ASCII letters, digits and "-", ".", "_", "~"; every other byte becomes "%XX" with
// upper-case hexadecimal digits. An empty text gives the empty text.
std::string percent_encode(std::string_view text);

}  // namespace kelo::api
