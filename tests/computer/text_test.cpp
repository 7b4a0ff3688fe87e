#include "computer/text.h"

#include <gtest/gtest.h>

namespace kelo::computer_tasks {
namespace {

TEST(Text, ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  for (const Case& c : {
           Case{"ascii", "abc", "abc"},
           Case{"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
           Case{"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
           Case{"stray byte",
                "a\xFF"
                "b",
                "a" + r + "b"},
           Case{"truncated three-byte then ascii",
                "\xE2\x82"
                "a",
                r + "a"},
           Case{"truncated at the end", "x\xF0\x9F\x98", "x" + r},
           Case{"surrogate", "\xED\xA0\x80", r + r + r},
           Case{"overlong", "\xC0\xAF", r + r},
           Case{"lone continuation", "\x80\x80", r + r},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\xC2\xA0 \t x y \xE3\x80\x80\n"), "x y");  // no-break and ideographic spaces
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");         // zero-width space is not white space
  EXPECT_EQ(trim_end("  a \n\n"), "  a");
  EXPECT_EQ(trim("\xFF "), "\xFF");  // invalid bytes are kept, not read past
  EXPECT_EQ(trim("   "), "");
}

TEST(Text, LowerCasesBeyondAscii) {
  EXPECT_EQ(lower("LOGIN DATA"), "login data");
  EXPECT_EQ(lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
}

TEST(Text, FormsSystemErrors) {
  EXPECT_EQ(os_error(13), "Permission denied (os error 13)");
  EXPECT_EQ(os_error(20), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kelo::computer_tasks
