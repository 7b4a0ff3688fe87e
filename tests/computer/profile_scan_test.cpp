#include "computer/profile_scan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "support/temp_dir.h"

namespace kelo::computer_tasks {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class ProfileScanTest : public ::testing::Test {
 protected:
  ProfilePlaces places() {
    ProfilePlaces p;
    p.app_folders = {root_ / "system/applications", root_ / "user/applications"};
    p.desktop = home_ / "Desktop";
    p.documents = home_ / "Documents";
    p.downloads = home_ / "Downloads";
    p.search_path = (root_ / "bin").string();
    return p;
  }
  std::vector<std::string> strings(const Json& array) {
    std::vector<std::string> out;
    for (const Json& s : array) out.push_back(s.get<std::string>());
    return out;
  }

  testing::TempDir root_;
  fs::path home_ = root_ / "home";
};

TEST_F(ProfileScanTest, NamesAppsFoldersAndTools) {
  write_file(root_ / "system/applications/firefox-esr.desktop", "");
  write_file(root_ / "system/applications/code.desktop", "");
  write_file(root_ / "system/applications/Notes.DESKTOP", "");  // the suffix is case-sensitive
  write_file(root_ / "system/applications/mimeinfo.cache", "");
  write_file(root_ / "system/applications/kde4/okular.desktop", "");  // sub-folders are not entered
  write_file(root_ / "user/applications/code.desktop", "");           // listed once
  write_file(root_ / "user/applications/Zotero.desktop", "");
  fs::create_directories(home_ / "Projects");
  fs::create_directories(home_ / "Library");
  fs::create_directories(home_ / ".hidden");
  fs::create_directory_symlink(home_ / "Projects", home_ / "work");
  write_file(home_ / "notes.txt", "");
  fs::create_directories(home_ / "Documents/Taxes");
  fs::create_directories(home_ / "Downloads");
  write_file(root_ / "bin/git", "");             // execute permission is not needed
  fs::create_directories(root_ / "bin/python");  // a folder is not a tool
  write_file(root_ / "elsewhere/node", "");
  fs::create_symlink(root_ / "elsewhere/node", root_ / "bin/node");  // links are followed

  const Outcome o = scan_profile(home_, places());
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(
      o.output,
      "Profile scan: 3 app name(s), folder names and dev tools (names only, no file contents).");
  EXPECT_EQ(
      json::dump(*o.data),
      R"({"apps":["Zotero","code","firefox-esr"],)"
      R"("dev_tools":{"code":false,"docker":false,"git":true,"node":true,"python":false},)"
      R"("folders":{"desktop":[],"documents":["Taxes"],"downloads":[],"home":["Documents","Downloads","Library","Projects"]},)"
      R"("recent_files":[]})");
}

TEST_F(ProfileScanTest, KeepsTheFirstNamesInByteOrder) {
  for (int i = 0; i < 350; ++i)
    write_file(root_ / fmt::format("system/applications/app{:03}.desktop", i), "");
  for (int i = 0; i < 150; ++i) fs::create_directories(home_ / fmt::format("d{:03}", i));
  const Outcome o = scan_profile(home_, places());
  const auto apps = strings((*o.data)["apps"]);
  ASSERT_EQ(apps.size(), 300u);
  EXPECT_EQ(apps.front(), "app000");
  EXPECT_EQ(apps.back(), "app299");
  EXPECT_EQ(
      o.output,
      "Profile scan: 300 app name(s), folder names and dev tools (names only, no file contents).");
  // 100 of the folders, the first the system gave, sorted.
  const auto home = strings((*o.data)["folders"]["home"]);
  EXPECT_EQ(home.size(), 100u);
  EXPECT_TRUE(std::is_sorted(home.begin(), home.end()));
}

TEST_F(ProfileScanTest, NothingToFindIsNoFailure) {
  ProfilePlaces p;
  p.app_folders = {root_ / "none"};
  const Outcome o = scan_profile(home_, p);  // the home folder does not exist either
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(
      o.output,
      "Profile scan: 0 app name(s), folder names and dev tools (names only, no file contents).");
  EXPECT_EQ(json::dump((*o.data)["dev_tools"]),
            R"({"code":false,"docker":false,"git":false,"node":false,"python":false})");
  EXPECT_EQ(json::dump((*o.data)["folders"]),
            R"({"desktop":[],"documents":[],"downloads":[],"home":[]})");
}

TEST_F(ProfileScanTest, ListsNoFoldersWithoutAHomeFolder) {
  // "." would list the working folder, "/" the whole system's top level.
  for (const char* home : {"", ".", "/"}) {
    ProfilePlaces p;
    p.desktop = fs::path("/");
    const Outcome o = scan_profile(home, p);
    EXPECT_EQ(json::dump((*o.data)["folders"]),
              R"({"desktop":[],"documents":[],"downloads":[],"home":[]})")
        << home;
  }
}

TEST_F(ProfileScanTest, SearchPathEntries) {
  write_file(root_ / "a/docker", "");
  write_file(root_ / "cwd/code", "");
  const std::string a = (root_ / "a").string();
  EXPECT_TRUE(on_path("docker", "/nonexistent:" + a));
  EXPECT_FALSE(on_path("docker", std::nullopt));
  EXPECT_FALSE(on_path("docker", ""));
  // An empty entry stands for the working folder.
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "cwd");
  EXPECT_TRUE(on_path("code", a + "::/nonexistent"));
  EXPECT_TRUE(on_path("code", a + ":"));
  EXPECT_FALSE(on_path("code", a));
  fs::current_path(before);
}

TEST_F(ProfileScanTest, TakesTheUsersFoldersFromTheXdgFiles) {
  write_file(home_ / "cfg/user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
             "XDG_DOCUMENTS_DIR=\"/mnt/shared/Documents\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = saved_config != nullptr ? saved_config : "";
  ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
  const ProfilePlaces p = places_from_environment(home_);
  // A named pipe in place of the file is passed over, not waited on.
  fs::create_directories(home_ / "cfg-pipe");
  ASSERT_EQ(::mkfifo((home_ / "cfg-pipe/user-dirs.dirs").c_str(), 0600), 0);
  ::setenv("XDG_CONFIG_HOME", (home_ / "cfg-pipe").c_str(), 1);
  auto piped = std::async(std::launch::async, [&] { return places_from_environment(home_); });
  if (piped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the user-dirs file blocked";
    ::close(::open((home_ / "cfg-pipe/user-dirs.dirs").c_str(), O_WRONLY | O_NONBLOCK));
  }
  EXPECT_EQ(piped.get().desktop, home_ / "Desktop");
  if (saved_config != nullptr)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(p.desktop, home_ / "Schreibtisch");
  EXPECT_EQ(p.documents, home_ / "Documents");  // a folder outside the home folder is not taken
  EXPECT_EQ(p.downloads, std::nullopt);         // set to the home folder: turned off
  ASSERT_FALSE(p.app_folders.empty());
  EXPECT_EQ(p.app_folders.back().filename(), "applications");
}

}  // namespace
}  // namespace kelo::computer_tasks
