#include "state/prefs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "client/checks.h"
#include "support/temp_dir.h"

namespace kelo {
namespace {

using prefs::Prefs;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kDefaultFile = R"({
  "last_seen": null,
  "hotkey": "CommandOrControl+Shift+Space",
  "voice_mode": "push",
  "speak_replies": true,
  "autostart": true,
  "conversation_id": null,
  "input_device": null,
  "output_device": null,
  "agent_name": null,
  "last_server": null,
  "computer_access": false,
  "data_access": false,
  "auto_approve_checks": true,
  "device_key": null
})";

Prefs with(const std::function<void(Prefs&)>& change) {
  Prefs p;
  change(p);
  return p;
}

TEST(Prefs, LoadsByTheReadingRules) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    Prefs expected;
  };
  const Prefs defaults;
  const Case cases[] = {
      {"missing file", nullptr, defaults},
      {"empty file", "", defaults},
      {"empty array", "[]", defaults},
      {"empty object", "{}", defaults},
      {"only hotkey", R"({"hotkey":"Alt+K"})", with([](Prefs& p) { p.hotkey = "Alt+K"; })},
      {"unknown key skipped", R"({"volume":{"x":[1]},"hotkey":"Alt+K"})",
       with([](Prefs& p) { p.hotkey = "Alt+K"; })},
      {"null clears an optional", R"({"conversation_id":null,"speak_replies":false})",
       with([](Prefs& p) { p.speak_replies = false; })},
      {"white space around the value", " \n{\"voice_mode\":\"wake\"}\n\t",
       with([](Prefs& p) { p.voice_mode = modes::VoiceMode::Wake; })},
      {"array of two texts", R"(["2024-01-01T00:00:00Z","Alt+K"])", with([](Prefs& p) {
         p.last_seen = "2024-01-01T00:00:00Z";
         p.hotkey = "Alt+K";
       })},
      {"hotkey null", R"({"hotkey":null,"autostart":false})", defaults},
      {"boolean null", R"({"speak_replies":null})", defaults},
      {"voice_mode twice", R"({"voice_mode":"wake","voice_mode":"push","autostart":false})",
       defaults},
      {"voice_mode in capitals", R"({"voice_mode":"Wake"})", defaults},
      {"number for a text", R"({"agent_name":5})", defaults},
      {"keys are case-sensitive", R"({"Hotkey":"Alt+K","autostart":false})",
       with([](Prefs& p) { p.autostart = false; })},
      {"fifteen elements",
       R"([null,"k","push",true,true,null,null,null,null,null,false,false,true,null,1])", defaults},
      {"trailing garbage", R"({"autostart":false} x)", defaults},
      {"not UTF-8", "{\"agent_name\":\"\xff\"}", defaults},
      {"a bare text", R"("push")", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content != nullptr) write_file(dir / "state.json", c.content);
    EXPECT_EQ(prefs::load(dir / "state.json"), c.expected);
  }
}

TEST(Prefs, SavesTheFileLayoutAndReadsItBack) {
  TempDir dir;
  auto path = dir / "state.json";
  ASSERT_TRUE(prefs::save(path, Prefs{}).ok());
  EXPECT_EQ(read_file(path), kDefaultFile);  // all fourteen keys, nulls, no trailing newline
  EXPECT_EQ(json::write_text(Prefs{}),
            R"({"last_seen":null,"hotkey":"CommandOrControl+Shift+Space","voice_mode":"push",)"
            R"("speak_replies":true,"autostart":true,"conversation_id":null,"input_device":null,)"
            R"("output_device":null,"agent_name":null,"last_server":null,"computer_access":false,)"
            R"("data_access":false,"auto_approve_checks":true,"device_key":null})");

  Prefs full{.last_seen = "2024-05-01T10:00:00Z",
             .hotkey = "Alt+Shift+K",
             .voice_mode = modes::VoiceMode::Handsfree,
             .speak_replies = false,
             .autostart = false,
             .conversation_id = "c-1",
             .input_device = "USB \"Mic\" ünï",
             .output_device = "",
             .agent_name = " Ada ",
             .last_server = "https://example.test",
             .computer_access = true,
             .data_access = true,
             .auto_approve_checks = false,
             .device_key = std::string(64, 'a')};
  ASSERT_TRUE(prefs::save(path, full).ok());
  EXPECT_EQ(prefs::load(path), full);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));

  // The file holds the device key: only its owner may read it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Prefs, SaveCreatesMissingFolders) {
  TempDir dir;
  auto path = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(prefs::save(path, Prefs{}).ok());
  EXPECT_EQ(prefs::load(path), Prefs{});
}

TEST(Prefs, SaveFailuresAreTheSystemsText) {
  {
    SCOPED_TRACE("folder below a regular file");  // root ignores permissions, not file types
    TempDir dir;
    write_file(dir / "file", "x");
    auto saved = prefs::save(dir / "file" / "sub" / "state.json", Prefs{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().sentence, "Not a directory");
  }
  {
    SCOPED_TRACE("rename over a folder leaves the temporary file");
    TempDir dir;
    std::filesystem::create_directory(dir / "state.json");
    std::filesystem::create_directory(dir / "state.json" / "inside");
    auto saved = prefs::save(dir / "state.json", Prefs{});
    ASSERT_FALSE(saved.ok());
    EXPECT_FALSE(saved.error().sentence.empty());
    EXPECT_EQ(read_file(dir / "state.json.tmp"), kDefaultFile);
  }
}

TEST(Prefs, AnUnreadableFileIsKeptBeforeTheNextSaveReplacesIt) {
  TempDir dir;
  auto path = dir / "state.json";
  const std::string broken = R"({"device_key":"k","hotkey":null})";
  write_file(path, broken);
  EXPECT_EQ(prefs::load(path), Prefs{});
  EXPECT_EQ(read_file(path), broken);  // untouched until the next save
  EXPECT_EQ(read_file(dir / "state.json.bad"), broken);
  ASSERT_TRUE(prefs::save(path, Prefs{}).ok());
  EXPECT_EQ(read_file(dir / "state.json.bad"), broken);

  // Nothing worth keeping: nothing is copied.
  TempDir empty;
  write_file(empty / "state.json", " \n");
  EXPECT_EQ(prefs::load(empty / "state.json"), Prefs{});
  EXPECT_FALSE(std::filesystem::exists(empty / "state.json.bad"));
}

// Each start that finds the file unreadable keeps its own copy: a later one never replaces an
// earlier one, which may hold the only device key.
TEST(Prefs, EachUnreadableFileKeepsItsOwnCopy) {
  TempDir dir;
  const auto path = dir / "state.json";
  const std::string first = R"({"device_key":"key-A",)";
  const std::string second = R"({"device_key":"key-B",)";
  write_file(path, first);
  EXPECT_EQ(prefs::load(path), Prefs{});
  ASSERT_TRUE(prefs::save(path, Prefs{}).ok());
  write_file(path, second);
  EXPECT_EQ(prefs::load(path), Prefs{});
  EXPECT_EQ(read_file(dir / "state.json.bad"), first);
  EXPECT_EQ(read_file(dir / "state.json.bad-1"), second);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state.json.bad-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy may hold the device key";

  // Something that cannot be read at all goes to the next free name, after both copies.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(prefs::load(path), Prefs{});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state.json.bad-2"));
  EXPECT_EQ(read_file(dir / "state.json.bad"), first);
  EXPECT_EQ(read_file(dir / "state.json.bad-1"), second);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.bad-1.tmp"));
}

// Whatever sits at the file's place, start-up goes on with the defaults, nothing there is lost,
// and the next save works.
TEST(Prefs, WhatCannotBeReadAtAllIsMovedAsideWhole) {
  const std::string kept = R"({"device_key":"k1","hotkey":"Alt+K"})";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::function<void(const std::filesystem::path&)> check_aside;
  };
  const Case cases[] = {
      {"a folder",
       [&](const auto& p) {
         std::filesystem::create_directories(p / "inside");
         write_file(p / "inside" / "note", kept);
       },
       [&](const auto& aside) { EXPECT_EQ(read_file(aside / "inside" / "note"), kept); }},
      {"a named pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const auto& aside) {
         struct stat st {};
         ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
       }},
      {"far too large",
       [](const auto& p) {
         write_file(p, R"({"hotkey":")" + std::string(prefs::kMaxFileBytes, 'K') + "\"}");
       },
       [](const auto& aside) {
         EXPECT_GT(std::filesystem::file_size(aside), prefs::kMaxFileBytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "state.json";
    write_file(dir / "state.json.bad", "an older copy");
    c.make(path);
    EXPECT_EQ(prefs::load(path), Prefs{});
    EXPECT_EQ(read_file(dir / "state.json.bad"), "an older copy") << "nothing is replaced";
    c.check_aside(dir / "state.json.bad-1");
    Prefs changed;
    changed.hotkey = "Alt+J";
    ASSERT_TRUE(prefs::save(path, changed).ok());
    EXPECT_EQ(prefs::load(path), changed);
  }
}

TEST(Prefs, AFailedWriteLeavesNoTemporaryFile) {
  // A file system that is full: /dev/full takes no byte.
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir / "state.json.tmp");
  auto saved = prefs::save(dir / "state.json", Prefs{});
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "state.json.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST(Prefs, MigratesRetiredServerAddresses) {
  const std::string retired = "https://api.voruvudezivev.com";
  const std::string hosted(api::kHostedServer);
  const auth::Session current{"https://kelo.example.test", "tok"};
  struct Case {
    const char* name;
    std::optional<auth::Session> session;
    std::optional<std::string> last_server;
    bool changed;
    std::optional<auth::Session> session_after;
    std::optional<std::string> last_server_after;
    bool cleared;  // conversation_id and last_seen dropped
  };
  const Case cases[] = {
      {"retired session", auth::Session{retired, "tok"}, "https://kelo.example.test", true,
       std::nullopt, hosted, true},
      {"current session, retired last server", current, retired, true, current, current.server_url,
       false},
      {"current session, current last server", current, "https://other.test", false, current,
       "https://other.test", false},
      {"current session, no last server", current, std::nullopt, false, current, std::nullopt,
       false},
      {"signed out, retired last server", std::nullopt, "https://kelo-api.voruvudezivev.com/", true,
       std::nullopt, hosted, false},
      {"signed out, nothing remembered", std::nullopt, std::nullopt, false, std::nullopt,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prefs p;
    p.conversation_id = "conv";
    p.last_seen = "2024-01-01T00:00:00Z";
    p.last_server = c.last_server;
    auto session = c.session;
    EXPECT_EQ(prefs::migrate_retired_server(p, session), c.changed);
    EXPECT_EQ(session, c.session_after);
    EXPECT_EQ(p.last_server, c.last_server_after);
    EXPECT_EQ(p.conversation_id.has_value(), !c.cleared);
    EXPECT_EQ(p.last_seen.has_value(), !c.cleared);
  }
}

TEST(Prefs, ReadsUpdates) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    PrefsUpdate expected;
  };
  const Case cases[] = {
      {"empty", "{}", true, {}},
      {"null leaves unchanged",
       R"({"hotkey":null,"speak_replies":null,"voice_mode":null})",
       true,
       {}},
      {"values", R"({"hotkey":"Alt+K","voice_mode":"wake","input_device":"","data_access":true})",
       true,
       [] {
         PrefsUpdate u;
         u.hotkey = "Alt+K";
         u.voice_mode = modes::VoiceMode::Wake;
         u.input_device = "";
         u.data_access = true;
         return u;
       }()},
      {"preferences it cannot change are skipped",
       R"({"device_key":"k","agent_name":"x"})",
       true,
       {}},
      {"key twice", R"({"autostart":true,"autostart":false})", false, {}},
      {"wrong type", R"({"speak_replies":"yes"})", false, {}},
      {"unknown mode", R"({"voice_mode":"Wake"})", false, {}},
      {"not an object", R"("hotkey")", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = json::read_text<PrefsUpdate>(c.text);
    ASSERT_EQ(update.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*update, c.expected);
    }
  }
}

// A process killed in the middle of saving (between writing "state.json.tmp" and the rename, or
// anywhere else) leaves either the old or the new preferences, never a damaged file.
TEST(Prefs, AKilledSaveLosesNothing) {
  TempDir dir;
  const auto path = dir / "state.json";
  const Prefs first = with([](Prefs& p) { p.device_key = std::string(64, 'a'); });
  const Prefs second = with([](Prefs& p) {
    p.device_key = std::string(64, 'b');
    p.agent_name = std::string(20000, 'n');  // long enough that a write takes a while
  });
  ASSERT_TRUE(prefs::save(path, first).ok());
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)prefs::save(path, i % 2 == 0 ? second : first);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round * 3));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const Prefs loaded = prefs::load(path);
    EXPECT_TRUE(loaded == first || loaded == second);
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.bad"));
  }
}

}  // namespace
}  // namespace kelo
