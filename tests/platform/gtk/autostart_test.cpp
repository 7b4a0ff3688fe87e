#include "platform/gtk/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelo::platform::gtk {
namespace {

// What a session manager runs for the entry: the Exec value unescaped by the key file, then
// split by the shell-like quoting rules of desktop entries.
std::vector<std::string> exec_argv(const std::filesystem::path& file) {
  GKeyFile* k = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(k, file.c_str(), G_KEY_FILE_NONE, nullptr));
  char* exec = g_key_file_get_string(k, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(k);
  std::string line = exec ? exec : "";
  g_free(exec);
  // Field codes: "%%" stands for "%".
  std::string unfielded;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    unfielded.push_back(line[i]);
  }
  int argc = 0;
  char** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(unfielded.c_str(), &argc, &argv, nullptr)) << unfielded;
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

TEST(Autostart, TheEntryStartsTheProgramHiddenWhateverItsPath) {
  testing::TempDir dir;
  auto file = dir / "autostart/com.voruvudezivev.kelo.desktop";
  for (std::string program : {"/opt/kelo/kelo", "/home/a b/Kelo App/kelo",
                              "/tmp/we\"ird/$HOME/`x`/back\\slash/100%/kelo"}) {
    SCOPED_TRACE(program);
    ASSERT_TRUE(write_autostart(file, "Kelo", program, true).ok());
    EXPECT_EQ(exec_argv(file), (std::vector<std::string>{program, "--hidden"}));
    auto enabled = read_autostart(file);
    ASSERT_TRUE(enabled.ok());
    EXPECT_TRUE(*enabled);
  }
}

TEST(Autostart, TurningItOffRemovesTheEntry) {
  testing::TempDir dir;
  auto file = dir / "autostart/com.voruvudezivev.kelo.desktop";
  EXPECT_TRUE(write_autostart(file, "Kelo", "/opt/kelo/kelo", false).ok());  // nothing to remove
  ASSERT_TRUE(write_autostart(file, "Kelo", "/opt/kelo/kelo", true).ok());
  ASSERT_TRUE(write_autostart(file, "Kelo", "/opt/kelo/kelo", false).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(*read_autostart(file));
}

TEST(Autostart, AHiddenOrDisabledEntryCountsAsOff) {
  testing::TempDir dir;
  auto file = dir / "kelo.desktop";
  struct Case {
    const char* extra;
    bool enabled;
  };
  for (const Case& c : {Case{"", true}, Case{"Hidden=true\n", false},
                        Case{"X-GNOME-Autostart-enabled=false\n", false}}) {
    SCOPED_TRACE(c.extra);
    testing::write_file(
        file, std::string("[Desktop Entry]\nType=Application\nName=Kelo\nExec=kelo --hidden\n") +
                  c.extra);
    EXPECT_EQ(*read_autostart(file), c.enabled);
  }
  testing::write_file(file, "this is not a key file");
  EXPECT_FALSE(read_autostart(file).ok());
}

}  // namespace
}  // namespace kelo::platform::gtk
