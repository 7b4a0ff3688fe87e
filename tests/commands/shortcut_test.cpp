#include "shell/shortcut.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using shortcut::Shortcut;

TEST(Shortcut, ParsesTheShellSyntaxToOneCanonicalForm) {
  struct Case {
    const char* text;
    unsigned modifiers;
    const char* key;
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+Space", Shortcut::Ctrl | Shortcut::Shift, "Space"},
      {"CmdOrCtrl+shift+m", Shortcut::Ctrl | Shortcut::Shift, "M"},
      {"Ctrl+Alt+F12", Shortcut::Ctrl | Shortcut::Alt, "F12"},
      {"Super+Return", Shortcut::Super, "Enter"},
      {"Option+/", Shortcut::Alt, "/"},
      {"Shift+Plus", Shortcut::Shift, "Plus"},
      {"F5", 0, "F5"},
      {"Control+Control+k", Shortcut::Ctrl, "K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = shortcut::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().sentence;
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key, c.key);
  }
}

TEST(Shortcut, RefusesWhatNamesNoSingleKey) {
  for (const char* text : {"", "Ctrl+", "+M", "Ctrl+Shift", "Ctrl++M", "Ctrl+Spcae", "M+Ctrl",
                           "Ctrl+F25", "Ctrl+F0", "Shift+ä", "Ctrl+M+N"}) {
    SCOPED_TRACE(text);
    auto parsed = shortcut::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().sentence.empty());
  }
}

TEST(Shortcut, SameComparesKeysNotSpelling) {
  EXPECT_TRUE(shortcut::same("CmdOrCtrl+shift+m", shortcut::kMeeting));
  EXPECT_TRUE(shortcut::same("Shift+Control+M", shortcut::kMeeting));
  EXPECT_FALSE(shortcut::same("Ctrl+M", shortcut::kMeeting));
  EXPECT_FALSE(shortcut::same(shortcut::kDefaultTalk, shortcut::kMeeting));
  EXPECT_FALSE(shortcut::same("nonsense", "nonsense"));
}

}  // namespace
}  // namespace kelo
