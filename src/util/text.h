#pragma once
// Text helpers that several parts need alike: Unicode white-space trimming, lossy UTF-8,
// lower-casing, counting characters, a name's words, percent-decoding and the system's text of
// an error number. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Full Unicode lower-casing ("ÉTÉ" becomes "été"). Invalid UTF-8 is first made lossy; the text
// ends at a NUL.
std::string lower(std::string_view text);

// Unicode scalar values in UTF-8 text (a byte that continues nothing counts as one).
std::size_t char_count(std::string_view text);
// Byte length of the first `chars` scalar values (the whole text when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t chars);

// A person's name as words: split at white space, keep letters of any script and "'", trim "'"
// off both ends of each word, drop what is left empty. " Ada  O'Neil!" gives "Ada", "O'Neil".
std::vector<std::string> name_words(std::string_view name);

// One line of text that shows what it holds: each control character (C0, DEL, C1), line or
// paragraph separator and invisible format character (bidi overrides and isolates, zero-width
// characters; Unicode category Cf) becomes a visible escape: "\n", "\r", "\t" or "\u{202E}".
// Invalid UTF-8 is made lossy. Nothing else changes, so plain text reads as it was.
std::string escape_controls(std::string_view text);

// The system's text of an error number, e.g. "Permission denied" for EACCES.
std::string system_text(int error);

}  // namespace kelo::text
