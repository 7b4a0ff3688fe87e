#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kelo
