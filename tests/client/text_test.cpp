#include "client/text.h"

#include <gtest/gtest.h>

namespace kelo::api {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  for (const Case& c : {
           Case{"  a b \t\n", "a b"},
           Case{"\v\f\r a", "a"},
           Case{"\u00a0\u2003a\u3000\u2029", "a"},
           Case{"\xc2\x85"
                "a\xc2\x85",
                "a"},                               // U+0085
           Case{"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not white space
           Case{"\u00e9", "\u00e9"},
           Case{"a\xff ", "a\xff"},  // an invalid byte stays
           Case{"   ", ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(Text, LossyUtf8ReplacesEachMaximalBadSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  for (const Case& c : {
           Case{"plain", "plain"},
           Case{"caf\xc3\xa9", "caf\xc3\xa9"},
           Case{"a\xff"
                "b",
                "a" + r + "b"},
           Case{"\xe2\x82", r},  // a truncated three-byte sequence is one
           Case{"\xe2\x82"
                "a",
                r + "a"},
           Case{"\xc0\xaf", r + r},          // an overlong form is two
           Case{"\xed\xa0\x80", r + r + r},  // a surrogate is three
           Case{std::string("a\0b", 3), std::string("a\0b", 3)},
       }) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace kelo::api
