#include "computer/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelo::computer_tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kNetwork = "Network and device paths are not permitted.";
constexpr const char* kProtected = "Credential files and private application data are protected.";
constexpr const char* kUnavailable = "That path is unavailable.";
constexpr const char* kNoHome = "The home folder is unavailable.";
constexpr const char* kOutside =
    "This path is outside the permitted files or contains protected data.";

// A home folder "ann" beside a folder "anna", with credential places and links in and out.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using testing::write_file;
    write_file(home_ / "Documents/report.txt", "report");
    write_file(home_ / ".environment", "not a secret");
    write_file(home_ / ".ssh/id_rsa", "key");
    write_file(home_ / ".config/app/token", "t");
    write_file(home_ / ".local/share/com.voruvudezivev.kelo/state.json", "{}");
    write_file(home_ / "weird:name.txt", "x");
    write_file(home_ / "dir:colon/file.txt", "x");
    write_file(root_ / "anna/file.txt", "x");
    fs::create_symlink("/etc", home_ / "notes");
    fs::create_symlink(home_ / ".ssh", home_ / "keys");
    fs::create_symlink(home_ / ".config", home_ / "settings");
    fs::create_symlink(home_ / "Documents/report.txt", home_ / "latest");
    fs::create_symlink(home_ / "gone", home_ / "broken");
  }

  testing::TempDir root_;
  fs::path home_ = root_ / "ann";
};

TEST_F(PathsTest, PermitsOnlyTheHomeFolderOutsideCredentialPlaces) {
  const fs::path home = fs::canonical(home_);
  struct Case {
    std::string text;
    const char* refusal;  // nullptr: permitted
    fs::path canonical = {};
  };
  for (const Case& c : {
           Case{"~", nullptr, home},
           Case{"~/Documents/report.txt", nullptr, home / "Documents/report.txt"},
           Case{"  ~/Documents/report.txt\n", nullptr, home / "Documents/report.txt"},
           Case{"~\\Documents", nullptr, home / "Documents"},
           Case{(home_ / "Documents/../Documents/report.txt").string(), nullptr,
                home / "Documents/report.txt"},
           Case{"~/latest", nullptr, home / "Documents/report.txt"},
           Case{"~/.environment", nullptr, home / ".environment"},
           Case{"~/dir:colon/file.txt", nullptr, home / "dir:colon/file.txt"},
           Case{"~/Documents/missing.txt", kUnavailable},
           Case{"~/broken", kUnavailable},
           Case{"/no/such/place", kUnavailable},
           Case{"~/.ssh/id_rsa", kProtected},
           Case{"~/.ssh/not-there", kProtected},  // refused before the file system is asked
           Case{"~/Library/Preferences", kProtected},
           Case{"~/Projects/app/.env.local", kProtected},
           Case{"~/certs/Server.KEY", kProtected},
           Case{"~/keys/id_rsa", kProtected},
           Case{"~/.config/app/token", kProtected},
           Case{"~/.local/share/keyrings/login.keyring", kProtected},
           Case{"~/.mozilla/firefox/x.default/logins.json", kProtected},
           Case{"~/.password-store/bank.gpg", kProtected},
           Case{"~/.docker/config.json", kProtected},
           Case{"~/.pgpass", kProtected},
           Case{"~/.local/share/com.voruvudezivev.kelo/state.json", kProtected},
           Case{"~/backup/com.voruvudezivev.kelo", kProtected},
           Case{"~/notes", kOutside},  // a link to /etc
           Case{"~/keys", kOutside},   // a link to ~/.ssh: protected once resolved
           Case{"~/settings/app", kOutside},
           Case{"/etc/hosts", kOutside},
           Case{"~//etc/hosts", kOutside},  // an absolute rest replaces the home folder
           Case{(root_ / "anna/file.txt").string(), kOutside},
           // ":" is an ordinary character in a Linux file name.
           Case{"~/weird:name.txt", nullptr, home / "weird:name.txt"},
           Case{"//server/share", kNetwork},
           Case{"\\\\server\\share", kNetwork},
           Case{"smb://server/share", kNetwork},
           Case{"~/x://y", kNetwork},
           Case{"\\\\?\\//server/share", kNetwork},
           Case{"~/Documents/report.txt\0/../../.ssh"s, kUnavailable},
       }) {
    SCOPED_TRACE(c.text);
    auto r = check_path(c.text, home_);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(r) << r.error().sentence;
      EXPECT_EQ(*r, c.canonical);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().sentence, c.refusal);
    }
  }
}

TEST_F(PathsTest, WithoutARealHomeFolderNothingIsPermitted) {
  // The working folder of a program started at login is often "/": falling back to it would
  // permit every file on the system.
  struct Case {
    const char* name;
    fs::path home;
    std::string text;
    const char* refusal;
  };
  for (const Case& c : {
           Case{"empty", "", "/etc/hosts", kNoHome},
           Case{"working folder", ".", "/etc/hosts", kNoHome},
           Case{"relative", "ann", (home_ / "Documents/report.txt").string(), kNoHome},
           Case{"root", "/", "/etc/hosts", kNoHome},
           Case{"root with a trailing slash", "//", "/etc/hosts", kNoHome},
           Case{"missing home, existing path", root_ / "ghost", "/etc/hosts", kNoHome},
           Case{"missing home, missing path", root_ / "ghost", "~/x", kUnavailable},
       }) {
    SCOPED_TRACE(c.name);
    auto r = check_path(c.text, c.home);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().sentence, c.refusal);
  }
}

TEST(IsProtected, NamesPrefixesAndSuffixesAfterLowerCasing) {
  for (const char* p :
       {".SSH", "a/Library/b", "LOGIN DATA", "Credential Manager", ".env", ".env.production",
        "server.pem", "Server.P12", "x.PFX", "a/b/.Netrc", ".KUBE/config", "Keyrings",
        ".Thunderbird", ".pki/nssdb", ".cache/x", "COM.VORUVUDEZIVEV.KELO"})
    EXPECT_TRUE(is_protected(p)) << p;
  for (const char* p : {".environment", "env.local", "id_ed25519.pub", "notes/keys.txt", "pem", "/",
                        ".", "..", "a/../b", "", "Documents/config"})
    EXPECT_FALSE(is_protected(p)) << p;
}

TEST(ResolvePath, ExpandsOnlyTheHomeShorthand) {
  EXPECT_EQ(resolve_path(" ~ ", "/home/ann"), "/home/ann");
  EXPECT_EQ(resolve_path("~/a/b", "/home/ann"), "/home/ann/a/b");
  EXPECT_EQ(resolve_path("~\\a", "/home/ann"), "/home/ann/a");
  EXPECT_EQ(resolve_path("~//etc", "/home/ann"), "/etc");
  EXPECT_EQ(resolve_path("~ann/x", "/home/ann"), "~ann/x");
  EXPECT_EQ(resolve_path("Documents", "/home/ann"), "Documents");
}

}  // namespace
}  // namespace kelo::computer_tasks
