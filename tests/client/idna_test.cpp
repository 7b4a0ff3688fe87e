// International host names against the public conformance data: the URL Standard's toascii
// cases (web-platform-tests) and Unicode's UTS #46 file IdnaTestV2, copied into data/ with
// their source and licence notes.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/url.h"
#include "util/json.h"

namespace kelo::api {
namespace {

std::string read_data(const std::string& name) {
  std::ifstream in(std::string(KELO_CLIENT_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t at = 0;
  UBool error = false;
  U8_APPEND(buf, at, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(at));
}

// IdnaTestV2 writes some characters as \uXXXX or \x{XXXX}.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 5 < s.size() && s[i + 1] == 'u') {
      append_utf8(out,
                  static_cast<UChar32>(std::stoul(std::string(s.substr(i + 2, 4)), nullptr, 16)));
      i += 5;
    } else if (s[i] == '\\' && i + 2 < s.size() && s[i + 1] == 'x' && s[i + 2] == '{') {
      auto close = s.find('}', i);
      append_utf8(out, static_cast<UChar32>(
                           std::stoul(std::string(s.substr(i + 3, close - i - 3)), nullptr, 16)));
      i = close;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// A column's text: "" is the empty text, blank is "same as" (none here).
std::optional<std::string> value(const std::string& column) {
  if (column.empty()) return std::nullopt;
  if (column == "\"\"") return std::string();
  return unescape(column);
}

// The status codes of a column, without those of the checks the URL Standard turns off
// (VerifyDnsLength: A4_1, A4_2; CheckHyphens: V2, V3; UseSTD3ASCIIRules: U1). Blank: none.
std::optional<std::vector<std::string>> statuses(const std::string& column) {
  if (column.empty()) return std::nullopt;
  std::vector<std::string> kept;
  std::string inner = column.substr(1, column.size() - 2);
  std::stringstream parts(inner);
  std::string code;
  while (std::getline(parts, code, ',')) {
    code = trim(code);
    if (code.empty() || code == "A4_1" || code == "A4_2" || code == "V2" || code == "V3" ||
        code == "U1")
      continue;
    kept.push_back(code);
  }
  return kept;
}

// Characters whose UTS #46 processing changed after Unicode 15.0 (UTS #46's modifications in
// 15.1 and 16.0): capitals that are now mapped rather than refused or mapped otherwise, fillers
// and format signs now ignored, and CJK compatibility ideographs whose mapping was corrected.
bool changed_after_15(UChar32 c) {
  return c == 0x04C0 || (c >= 0x10A0 && c <= 0x10CD) || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || c == 0x1E9E || c == 0x2132 || c == 0x2183 || c == 0x3164 || c == 0xFFA0 ||
         (c >= 0x1D173 && c <= 0x1D17A) || c == 0x2F868 || c == 0x2F874 || c == 0x2F91F ||
         c == 0x2F95F || c == 0x2F9BF;
}

// Debian 12's ICU implements Unicode 15.0; the file is for a newer version. A case with a
// character assigned later, or processed differently since, can differ for that reason alone.
// A character this ICU does not know is refused; the file may expect it processed when a
// later version assigned it (`allow_unknown` false) or refused too (true).
bool newer_than_icu(const std::string& text, bool allow_unknown = false) {
  UVersionInfo icu_unicode;
  u_getUnicodeVersion(icu_unicode);
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    if (c < 0) continue;
    if (changed_after_15(c)) return true;
    UVersionInfo age;
    u_charAge(c, age);
    if (age[0] == 0 && age[1] == 0) {
      if (allow_unknown) continue;
      return true;
    }
    if (std::lexicographical_compare(icu_unicode, icu_unicode + 4, age, age + 4)) return true;
  }
  return false;
}

// Where the newer tables changed a character's processing and Debian 12's ICU (Unicode 15.0)
// still has the old one. Each is checked to differ, so that a newer ICU shows it can go.
bool known_to_differ(const std::string& input) {
  static const char* const kKnown[] = {
      // The newer bidi rule lets an all-digit label stand before a right-to-left one.
      "1.\u064A",
  };
  for (const char* k : kKnown)
    if (input == k) return true;
  return false;
}

TEST(Idna, UrlStandardToAsciiCases) {
  auto cases = json::parse(read_data("toascii.json"));
  ASSERT_TRUE(cases.ok());
  int checked = 0;
  for (const Json& c : *cases) {
    if (!c.is_object()) continue;  // the source comment
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE(input);
    auto parsed = url::parse("https://" + input + "/x");
    if (known_to_differ(input)) {
      EXPECT_NE(parsed.url ? std::optional(parsed.url->host) : std::nullopt,
                c.at("output").is_null() ? std::nullopt
                                         : std::optional(c.at("output").get<std::string>()));
      continue;
    }
    if (c.at("output").is_null()) {
      EXPECT_FALSE(parsed.url.has_value()) << parsed.url->host;
    } else {
      ASSERT_TRUE(parsed.url.has_value());
      EXPECT_EQ(parsed.url->host, c.at("output").get<std::string>());
    }
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

TEST(Idna, UnicodeConformanceFile) {
  std::stringstream lines(read_data("IdnaTestV2.txt"));
  std::string line;
  int checked = 0, skipped = 0;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    if (trim(line).empty()) continue;
    std::vector<std::string> columns;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ';')) columns.push_back(trim(field));
    columns.resize(7);

    const std::string source = value(columns[0]).value_or("");
    const std::string to_unicode = value(columns[1]).value_or(source);
    const std::string ascii = value(columns[3]).value_or(to_unicode);
    const auto unicode_status = statuses(columns[2]).value_or(std::vector<std::string>{});
    const auto ascii_status = statuses(columns[4]).value_or(unicode_status);
    // The URL Standard also fails on an empty result.
    const bool fails = !ascii_status.empty() || ascii.empty();

    // A lone surrogate cannot reach the host parser: its UTF-8 decoding makes it U+FFFD first.
    // An ASCII source in "xn--" form shows its characters only once decoded.
    const bool ascii_source = std::all_of(source.begin(), source.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x80;
    });
    if (columns[0].find("\\uD") != std::string::npos || newer_than_icu(source, fails) ||
        (ascii_source && newer_than_icu(to_unicode, fails))) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE(line);
    auto got = url::domain_to_ascii(source);
    if (known_to_differ(source)) {
      EXPECT_NE(got, fails ? std::nullopt : std::optional(ascii));
      continue;
    }
    if (fails) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      EXPECT_EQ(got.value_or("(failed)"), ascii);
    }
    ++checked;
  }
  // Of the file's 6,391 cases about 1,100 use what this ICU predates; the rest must all agree.
  std::printf("IdnaTestV2: %d cases checked, %d skipped\n", checked, skipped);
  EXPECT_GT(checked, 5000);
  EXPECT_LT(skipped, 1200);
}

}  // namespace
}  // namespace kelo::api
