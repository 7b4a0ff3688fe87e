#include "shell/shortcut.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(Shortcut, SameComparesKeysNotSpelling) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"CmdOrCtrl+shift+m", "CommandOrControl+Shift+M", true},
      {"Shift+Control+M", "CommandOrControl+Shift+M", true},
      {"Ctrl+M", "CommandOrControl+Shift+M", false},
      {"CommandOrControl+Shift+Space", "CommandOrControl+Shift+M", false},
      {"Alt+Shift+M", "CommandOrControl+Shift+M", false},
      {"nonsense", "nonsense", false},  // an unparsable text names no shortcut at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(shortcut::same(c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace kelo
