#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <vector>

#include "platform/gtk/gtk_app.h"
#include "support/temp_dir.h"

namespace kelo::platform::gtk {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 4×2 pixels of one shade; the pixels live as long as the test.
config::Icon icon_of(std::uint8_t shade) {
  static std::map<std::uint8_t, std::vector<std::uint8_t>> pixels;
  auto& rgba = pixels.try_emplace(shade, std::size_t{4 * 2 * 4}, shade).first->second;
  return config::Icon{4, 2, rgba};
}

TEST(TrayIcon, WrittenOnceUnderANameFromItsPixelsAndOlderOnesRemoved) {
  TempDir dir;
  const auto folder = dir / "tray";
  std::filesystem::create_directories(folder / "v1");
  // What earlier starts left, and what is not the icon's to remove.
  for (const char* old : {"kelo.png", "kelo-0123456789abcdef.png", "kelo-0123456789abcdef.png.tmp"})
    write_file(folder / old, "old");
  write_file(folder / "v1" / "presence-idle-0.png", "frame");
  write_file(folder / "kelonot.png", "other");

  auto first = write_tray_icon(folder, icon_of(200));
  ASSERT_TRUE(first.ok()) << first.error().sentence;
  EXPECT_EQ(first->parent_path(), folder);
  EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex("kelo-[0-9a-f]{16}\\.png")))
      << *first;
  g_autoptr(GdkPixbuf) png = gdk_pixbuf_new_from_file(first->c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 4);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 2);
  EXPECT_EQ(gdk_pixbuf_get_pixels(png)[0], 200);

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{first->filename().string(), "kelonot.png", "v1"}));
  EXPECT_EQ(read_file(folder / "v1" / "presence-idle-0.png"), "frame");

  // A later start finds the file and writes nothing.
  write_file(*first, "kept");
  auto again = write_tray_icon(folder, icon_of(200));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(read_file(*first), "kept");

  // A changed icon gets a file of its own, and the one before goes.
  auto changed = write_tray_icon(folder, icon_of(10));
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(*changed, *first);
  EXPECT_TRUE(std::filesystem::exists(*changed));
  EXPECT_FALSE(std::filesystem::exists(*first));
}

// A full disk (/dev/full in the way of the temporary file) fails the write and leaves no file.
TEST(TrayIcon, AFullDiskLeavesNoIconFile) {
  TempDir dir;
  const auto folder = dir / "tray";
  auto path = write_tray_icon(folder, icon_of(7));
  ASSERT_TRUE(path.ok());
  std::filesystem::remove(*path);
  std::filesystem::create_symlink("/dev/full", path->string() + ".tmp");
  auto written = write_tray_icon(folder, icon_of(7));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().sentence, "Kelo couldn't save its tray icon.");
  EXPECT_NE(written.error().detail.find(path->string()), std::string::npos)
      << written.error().detail;
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST(TrayIcon, PixelsThatDoNotMatchTheSizeAreRefused) {
  TempDir dir;
  config::Icon icon = icon_of(1);
  icon.rgba = icon.rgba.first(10);
  auto written = write_tray_icon(dir / "tray", icon);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "tray"));
}

}  // namespace
}  // namespace kelo::platform::gtk
