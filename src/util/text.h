#pragma once
// Text helpers that several parts need alike: Unicode white-space trimming, lossy UTF-8,
// percent-decoding and ASCII lower-casing. Pure functions; any thread.

#include <string>
#include <string_view>

namespace kelo::text {

// Removes Unicode White_Space (U+0009..000D, U+0020, U+0085, U+00A0, U+1680, U+2000..200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text. Bytes that are not
// valid UTF-8 are never taken for white space: they stay.
std::string_view trim_white_space(std::string_view text);
// The same at the end only.
std::string_view trim_end(std::string_view text);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Each "%XX" with two hexadecimal digits becomes that byte; everything else is kept as it is.
// The result is bytes: pass it through lossy_utf8 where text is needed.
std::string percent_decode(std::string_view text);

// "A".."Z" become "a".."z"; every other byte is kept.
std::string ascii_lower(std::string_view text);

}  // namespace kelo::text
