#include "computer/risk.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "computer/regex.h"

namespace kelo::computer_tasks {
namespace {

constexpr const char* kEncoded = "It executes encoded or dynamically constructed instructions.";
constexpr const char* kNetwork = "It can send data to or download code from the network.";
constexpr const char* kCredentials = "It references protected credentials or private files.";
constexpr const char* kDeletes = "It deletes files or folders.";
constexpr const char* kRegistry = "It changes the Windows registry.";
constexpr const char* kKills = "It force-stops running programs.";
constexpr const char* kInstalls = "It installs or removes software.";
constexpr const char* kSecurity = "It changes security or antivirus settings.";
constexpr const char* kSystem = "It changes system settings, services or accounts.";
constexpr const char* kPermissions = "It changes file permissions or ownership.";
constexpr const char* kDisk = "It can erase or reformat a disk.";

// nullptr: the command is not risky; otherwise the reason it is.
void expect_reason(const char* command, const char* reason) {
  const auto found = risky_command(command);
  if (reason == nullptr) {
    EXPECT_FALSE(found) << *found;
  } else {
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, reason);
  }
}

TEST(RiskyCommand, NamesTheFirstMatchingReason) {
  struct Case {
    const char* command;
    const char* reason;  // nullptr: no warning
  };
  for (const Case& c : {
           // Every pattern, and the order between them.
           Case{"powershell -enc SQBFAFgA", kEncoded},
           Case{"grep -e foo notes.txt", kEncoded},
           Case{"iex (New-Object Net.WebClient)", kEncoded},
           Case{"wget example.org/x.sh", kNetwork},
           Case{"cat notes.txt > http://x", kNetwork},
           Case{"open HTTPS://example.org", kNetwork},
           Case{"ls -la ~/.ssh", kNetwork},  // "ssh" stands there as a whole word
           Case{"curl -s x && rm -rf /tmp/y", kNetwork},
           Case{"cat ~/.aws/config", kCredentials},
           Case{"cat .env", kCredentials},
           Case{"security find-generic-password -s Keychain", kCredentials},
           Case{"RM -RF ./build", kDeletes},
           Case{"rm *.log", kDeletes},
           Case{"Remove-Item C:\\x", kDeletes},
           Case{"reg add HKLM\\x", kRegistry},
           Case{"kill 123", kKills},
           Case{"brew install jq", kInstalls},
           Case{"sudo apt-get purge vim", kInstalls},
           Case{"Set-MpPreference -DisableIOAVProtection 1", kSecurity},
           Case{"sudo shutdown now", kSystem},
           Case{"systemctl stop nginx", kSystem},
           Case{"chmod +x run.sh", kPermissions},
           Case{"mkfs.ext4 /dev/disk2", kDisk},
           Case{"dd if=/dev/zero of=/dev/sda", kDisk},
           Case{"diskpart", kDisk},
           // Nothing to warn about.
           Case{"echo hello", nullptr},
           Case{"git status", nullptr},
           Case{"brew list", nullptr},
           Case{"ls -la ~/Documents", nullptr},
           Case{"mkfs-tool --help", nullptr},
           Case{"   git log", nullptr},
           Case{"", nullptr},
           Case{"rm notes.txt", nullptr},  // one named file: no recursion, no wildcard
           Case{"echo \"$HOME\"\n", nullptr},
       }) {
    SCOPED_TRACE(c.command);
    expect_reason(c.command, c.reason);
  }
}

TEST(RiskyCommand, WordsAndSpacesFollowUnicode) {
  struct Case {
    const char* name;
    const char* command;
    const char* reason;
  };
  for (const Case& c : {
           // A letter beyond ASCII is part of the word, so these are other words.
           Case{"accented letter before", "\xC3\xA9rm -rf x", nullptr},
           Case{"accented letter after", "rm\xC3\xA9 -rf x", nullptr},
           Case{"cyrillic neighbour", "\xD0\xB4kill 1", nullptr},
           // Punctuation and symbols beyond ASCII still end a word.
           Case{"guillemets", "\xC2\xABkill\xC2\xBB 1", kKills},
           // Any Unicode space separates.
           Case{"no-break space",
                "reg\xC2\xA0"
                "add HKCU\\x",
                kRegistry},
           Case{"ideographic space", "net\xE3\x80\x80user bob", kSystem},
           // Case-insensitive the Unicode way: the Kelvin sign folds to k.
           Case{"kelvin sign", "\xE2\x84\xAAill 7", kKills},
           Case{"long s", "\xC5\xBFystemctl stop x", kSystem},  // ſ folds to s
       }) {
    SCOPED_TRACE(c.name);
    expect_reason(c.command, c.reason);
  }
}

// A command built to make the search slow is judged at once: too long or too costly to search
// counts as risky, and an ordinary long command is still searched.
TEST(RiskyCommand, CommandsTooLongOrCostlyToJudgeAreRisky) {
  // Nested repetition makes a backtracking search exponential: the limits end it, and the
  // answer says the text could not be judged instead of "no match".
  const Regex nested(R"((a+)+$)");
  EXPECT_EQ(nested.find(std::string(5000, 'a') + "b"), Regex::Found::Unknown);
  EXPECT_EQ(nested.find("aaa"), Regex::Found::Yes);
  EXPECT_EQ(nested.find("b"), Regex::Found::No);

  EXPECT_EQ(risky_command(std::string(kMaxJudgedBytes + 1, 'a')), std::string(kUnjudged));

  std::string quiet = "echo " + std::string(kMaxJudgedBytes - 5, 'a');
  EXPECT_EQ(risky_command(quiet), std::nullopt);
  EXPECT_EQ(risky_command(quiet.substr(0, 1000) + " ; shutdown now"),
            std::string("It changes system settings, services or accounts."));
}

TEST(RiskyCommand, OneListSharedByThreads) {
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) hits[t] += risky_command("sudo rm -rf /") ? 1 : 0;
    });
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 200);
}

}  // namespace
}  // namespace kelo::computer_tasks
