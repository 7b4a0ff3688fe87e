#include "util/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kelo {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAndKeepsInvalidBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  Ada  ", "Ada"},
      {"\u00a0\u3000Ada\u2029\u0085", "Ada"},
      {"A d a", "A d a"},
      {"\u200bAda", "\u200bAda"},            // a zero-width space is not white space
      {" \xff Ada \xfe ", "\xff Ada \xfe"},  // invalid bytes are never space
      {"Ada \xc2", "Ada \xc2"},              // a cut-off sequence stays too
      {"\xe3\x80 Ada", "\xe3\x80 Ada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim_white_space(c.in), c.out);
  }
  EXPECT_EQ(text::trim_end("  Ada \u3000"), "  Ada");
}

TEST(Text, LossyUtf8ReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(text::lossy_utf8("Grüße"), "Grüße");
  EXPECT_EQ(text::lossy_utf8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(text::lossy_utf8("\xe2\x82"), "\uFFFD");                  // one truncated sequence
  EXPECT_EQ(text::lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(text::lossy_utf8("\xc0\xaf"), "\uFFFD\uFFFD");            // an overlong form
}

TEST(Text, PercentDecodeAndAsciiLower) {
  EXPECT_EQ(text::percent_decode("a%20b%2Fc%2fd"), "a b/c/d");
  EXPECT_EQ(text::percent_decode("100%"), "100%");
  EXPECT_EQ(text::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(text::percent_decode("%FF"), "\xff") << "bytes, not text";
  EXPECT_EQ(text::ascii_lower("CommandOrControl+Ä"), "commandorcontrol+Ä");
}

TEST(Text, LowerIsUnicodeAndSurvivesBadBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"LOGIN DATA", "login data"},
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},            // ÉTÉ
      {"\u0391\u0392\u0393", "\u03b1\u03b2\u03b3"},  // ΑΒΓ
      {"A\xff"
       "B",
       "a\uFFFDb"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::lower(c.in), c.out);
  }
}

TEST(Text, CountsAndCutsByCharacterNotByte) {
  EXPECT_EQ(text::char_count("Gr\u00fc\u00dfe \U0001F600"), 7u);
  EXPECT_EQ(text::prefix_bytes("Gr\u00fc\u00dfe", 3), 4u);  // "Grü" never splits the ü
  EXPECT_EQ(text::prefix_bytes("ab", 5), 2u);
  EXPECT_EQ(text::prefix_bytes("ab", 0), 0u);
}

TEST(Text, NameWordsKeepLettersOfAnyScript) {
  using W = std::vector<std::string>;
  struct Case {
    const char* name;
    W words;
  };
  const Case cases[] = {
      {" Ada  O'Neil! ", W{"Ada", "O'Neil"}},
      {"Ana-Maria 2nd", W{"AnaMaria", "nd"}},
      {"'Zed'", W{"Zed"}},
      {"  \u00dcnal\t\u00c7elik\u3000\u0416\u0435\u043d\u044f ",
       W{"\u00dcnal", "\u00c7elik", "\u0416\u0435\u043d\u044f"}},
      {" 42 -- ''", W{}},
      {"Ki\xffra", W{"Kira"}},  // a bad byte is no letter
      {"", W{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::name_words(c.name), c.words);
  }
}

TEST(Text, EscapeControlsShowsWhatWouldBreakOrHideALine) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text stays", "Grüße, \"Ada\" \\ 100%", "Grüße, \"Ada\" \\ 100%"},
      {"line breaks", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"other C0, DEL and C1", std::string("\0\x1b[31m\x7f", 7) + "\u0085",
       "\\u{0}\\u{1B}[31m\\u{7F}\\u{85}"},
      {"bidi override and isolate", "$10\u202e00\u2066x\u2069",
       "$10\\u{202E}00\\u{2066}x\\u{2069}"},
      {"zero-width and BOM", "a\u200bb\u200dc\ufeff", "a\\u{200B}b\\u{200D}c\\u{FEFF}"},
      {"line and paragraph separators", "a\u2028b\u2029", "a\\u{2028}b\\u{2029}"},
      {"invalid bytes", "a\xff\n", "a\uFFFD\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::escape_controls(c.in), c.out);
  }
}

TEST(Text, SystemTextIsTheSystemsSentence) {
  EXPECT_EQ(text::system_text(EACCES), "Permission denied");
  EXPECT_EQ(text::system_text(ENOSPC), "No space left on device");
}

}  // namespace
}  // namespace kelo
