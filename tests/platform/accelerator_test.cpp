#include "platform/accelerator.h"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

TEST(Accelerator, ConvertsTheShellSyntaxToGtk) {
  struct Case {
    const char* text;
    const char* gtk;
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+Space", "<Control><Shift>space"},
      {"CommandOrControl+Shift+M", "<Control><Shift>m"},
      {"CmdOrCtrl+Alt+K", "<Control><Alt>k"},
      {"Super+F12", "<Super>F12"},
      {"Ctrl+Shift+PageDown", "<Control><Shift>Page_Down"},
      {"Alt+Enter", "<Alt>Return"},
      {"shift+ctrl+1", "<Control><Shift>1"},
      {"Control++", "<Control>plus"},
      {"Ctrl+,", "<Control>comma"},
      {"Ctrl+Digit3", "<Control>3"},
      {"Ctrl+KeyQ", "<Control>q"},
      {"F5", "F5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().sentence;
    EXPECT_EQ(parsed->gtk(), c.gtk);
  }
}

TEST(Accelerator, RefusesWhatIsNotAShortcut) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "missing key"},
      {"Ctrl+", "missing key"},
      {"Ctrl+Shift", "missing key"},
      {"Hyper+K", "unknown modifier `Hyper`"},
      {"Ctrl+Banana", "unknown key `Banana`"},
      {"Ctrl+F25", "unknown key `F25`"},
      {"Ctrl+F0", "unknown key `F0`"},
      {"Ctrl++Shift+K", "unknown modifier `+Shift`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed.ok()) << parsed->gtk();
    EXPECT_EQ(parsed.error().sentence, c.why);
  }
}

TEST(Accelerator, ComparesModifiersAndKeyNotSpelling) {
  EXPECT_EQ(*parse_accelerator("CommandOrControl+Shift+M"), *parse_accelerator("shift+ctrl+m"));
  EXPECT_NE(*parse_accelerator("CommandOrControl+Shift+M"), *parse_accelerator("Ctrl+M"));
  EXPECT_NE(*parse_accelerator("CommandOrControl+Shift+M"), *parse_accelerator("Ctrl+Shift+N"));
}

}  // namespace
}  // namespace kelo::platform
