#include "util/text.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <system_error>

namespace kelo::text {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point, or 0 when
// the sequence is ill-formed; `maximal` then holds the length of its maximal ill-formed
// subpart (at least 1), which is what one U+FFFD replaces.
std::size_t decode_one(std::string_view s, char32_t& cp, std::size_t& maximal) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(0);
  maximal = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    std::uint8_t b = byte(i);
    std::uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    cp = (cp << 6) | (b & 0x3F);
    maximal = i + 1;
  }
  return len;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t maximal = 0;
    std::size_t n = decode_one(text, cp, maximal);
    if (n == 0 || !is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  return trim_end(text);
}

std::string_view trim_end(std::string_view text) {
  // Step back to the start of the last sequence (at most 4 bytes) and decode it.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp = 0;
    std::size_t maximal = 0;
    std::size_t n = decode_one(text.substr(start), cp, maximal);
    if (n == 0 || start + n != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp = 0;
    std::size_t maximal = 0;
    std::size_t n = decode_one(bytes, cp, maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(maximal);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  g_autofree gchar* down = g_utf8_strdown(valid.c_str(), static_cast<gssize>(valid.size()));
  return down;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

std::vector<std::string> name_words(std::string_view name) {
  const std::string valid = lossy_utf8(name);
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    const auto first = word.find_first_not_of('\'');
    if (first != std::string::npos)
      words.push_back(word.substr(first, word.find_last_not_of('\'') - first + 1));
    word.clear();
  };
  std::string_view rest = valid;
  while (!rest.empty()) {
    char32_t c = 0;
    std::size_t maximal = 0;
    const std::size_t n = decode_one(rest, c, maximal);
    if (n == 0) break;  // cannot happen: the text was made valid
    if (g_unichar_isspace(c))
      finish();
    else if (g_unichar_isalpha(c) || c == '\'')
      word.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  finish();
  return words;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string valid;
  // Most text is plain ASCII and valid: lossy_utf8 copies only when it must.
  std::string_view rest = text;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      valid = lossy_utf8(text);
      rest = valid;
      break;
    }
  }
  while (!rest.empty()) {
    char32_t c = 0;
    std::size_t maximal = 0;
    std::size_t n = decode_one(rest, c, maximal);
    if (n == 0) {  // cannot happen: the text was made valid
      c = 0xFFFD;
      n = maximal;
    }
    const bool hidden = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
                        g_unichar_type(c) == G_UNICODE_FORMAT;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (hidden) {
      out += "\\u{";
      char hex[9];
      std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(c));
      out += hex;
      out += '}';
    } else {
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  return out;
}

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace kelo::text
