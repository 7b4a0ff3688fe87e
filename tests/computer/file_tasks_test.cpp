#include "computer/file_tasks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace kelo::computer_tasks {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class FileTasksTest : public ::testing::Test {
 protected:
  Outcome run(const char* kind, const Json& args) { return execute(kind, args, home_.path()); }
  std::string shown(const std::string& rel) { return (fs::canonical(home_.path()) / rel).string(); }

  testing::TempDir home_;
};

// ---- read_file ----------------------------------------------------------------------------

TEST_F(FileTasksTest, ReadsTextUpToTheLimit) {
  std::string exact(kReadLimitBytes, 'a');
  write_file(home_ / "empty.txt", "");
  write_file(home_ / "exact.txt", exact);
  write_file(home_ / "over.txt", exact + "b");
  write_file(home_ / "latin1.txt", "caf\xE9!");
  // A multi-byte character cut by the limit becomes one replacement character.
  write_file(home_ / "split.txt", std::string(kReadLimitBytes - 1, 'a') + "\xE2\x82\xAC");

  struct Case {
    const char* file;
    std::string output;
    std::size_t bytes;
    bool truncated;
  };
  const std::string notice = "\n[Only the first 200 KB are shown.]";
  for (const Case& c : {
           Case{"empty.txt", "", 0, false},
           Case{"exact.txt", exact, kReadLimitBytes, false},
           Case{"over.txt", exact + notice, kReadLimitBytes, true},
           Case{"latin1.txt", "caf\xEF\xBF\xBD!", 5, false},
           Case{"split.txt", std::string(kReadLimitBytes - 1, 'a') + "\xEF\xBF\xBD" + notice,
                kReadLimitBytes, true},
       }) {
    SCOPED_TRACE(c.file);
    const Outcome o = run("read_file", {{"path", std::string("~/") + c.file}});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.error, "");
    EXPECT_FALSE(o.exit_code);
    ASSERT_TRUE(o.data);
    EXPECT_EQ(json::dump(*o.data), fmt::format(R"({{"bytes":{},"path":"{}","truncated":{}}})",
                                               c.bytes, shown(c.file), c.truncated));
  }
}

TEST_F(FileTasksTest, ReadsOnlyTheStartOfAHugeFile) {
  // 1 GiB, sparse: text first, then zeros far past the limit, which are never read.
  {
    write_file(home_ / "huge.log", std::string(kReadLimitBytes, 'x'));
    fs::resize_file(home_ / "huge.log", 1ULL << 30);
  }
  const Outcome o = run("read_file", {{"path", "~/huge.log"}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ((*o.data)["bytes"], kReadLimitBytes);
  EXPECT_EQ((*o.data)["truncated"], true);
}

TEST_F(FileTasksTest, RefusesBinariesAndWhatIsNotAFile) {
  write_file(home_ / "data.bin", std::string("ab\0cd", 5));
  write_file(home_ / "utf16.txt", std::string("h\0i\0", 4));
  ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (home_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory(home_ / "folder");
  fs::create_symlink("/dev/zero", home_ / "zero");

  struct Case {
    const char* path;
    std::string error;
  };
  for (const Case& c : {
           Case{"~/data.bin",
                shown("data.bin") + " looks like a binary file, so Kelo won't read it as text."},
           Case{"~/utf16.txt",
                shown("utf16.txt") + " looks like a binary file, so Kelo won't read it as text."},
           Case{"~/pipe", shown("pipe") + " isn't a regular file, so Kelo won't read it."},
           Case{"~/sock", shown("sock") + " isn't a regular file, so Kelo won't read it."},
           Case{"~/folder", "Couldn't read " + shown("folder") + ": Is a directory (os error 21)"},
           Case{"~/zero", "This path is outside the permitted files or contains protected data."},
           Case{"~/.ssh/id_rsa", "Credential files and private application data are protected."},
           Case{"~/missing", "That path is unavailable."},
       }) {
    SCOPED_TRACE(c.path);
    // A read that blocks would stop the whole task loop: give it a bounded time, then free it.
    auto pending = std::async(std::launch::async, [&] {
      return run("read_file", {{"path", c.path}});
    });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "read_file blocked";
      ::close(::open((home_ / "pipe").c_str(), O_WRONLY | O_NONBLOCK));
    }
    const Outcome o = pending.get();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.output, "");
    EXPECT_FALSE(o.data);
  }
  ::close(sock);
}

TEST_F(FileTasksTest, ReportsAFileThatCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(home_ / "secret.txt", "x");
  fs::permissions(home_ / "secret.txt", fs::perms::none);
  const Outcome o = run("read_file", {{"path", "~/secret.txt"}});
  EXPECT_EQ(o.error, "Couldn't open " + shown("secret.txt") + ": Permission denied (os error 13)");
}

// ---- list_files ---------------------------------------------------------------------------

TEST_F(FileTasksTest, ListsPermittedEntriesWithTheirOwnMetadata) {
  write_file(home_ / "a.txt", "hello");
  fs::create_directory(home_ / "sub");
  fs::create_directory(home_ / ".ssh");
  fs::create_directory(home_ / "Library");
  fs::create_directory(home_ / ".config");
  write_file(home_ / "cert.pem", "x");
  write_file(home_ / "weird:name", "x");
  fs::create_symlink("/etc", home_ / "notes");
  fs::create_symlink(home_ / "gone", home_ / "broken");
  fs::create_symlink(home_ / "a.txt", home_ / "latest");
  ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0600), 0);
  const timespec times[2] = {{1714555800, 0}, {1714555800, 0}};  // 2024-05-01T09:30:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, (home_ / "a.txt").c_str(), times, 0), 0);

  const Outcome o = run("list_files", {{"path", "~"}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.output, "5 item(s) in " + fs::canonical(home_.path()).string());
  std::map<std::string, Json> by_name;
  for (const Json& e : (*o.data)["entries"]) by_name[e["name"].get<std::string>()] = e;
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name["weird:name"]["kind"], "file") << "\":\" is ordinary in a Linux file name";
  EXPECT_EQ(json::dump(by_name["a.txt"]),
            R"({"kind":"file","modified":"2024-05-01T09:30:00Z","name":"a.txt","size":5})");
  EXPECT_EQ(by_name["sub"]["kind"], "dir");
  EXPECT_TRUE(by_name["sub"]["size"].is_null());
  // A permitted link is listed as what it is: a small file holding its target's path.
  EXPECT_EQ(by_name["latest"]["kind"], "file");
  EXPECT_EQ(by_name["latest"]["size"], (home_ / "a.txt").string().size());
  EXPECT_EQ(by_name["pipe"]["kind"], "file");
  EXPECT_EQ((*o.data)["truncated"], false);
  EXPECT_EQ((*o.data)["path"], fs::canonical(home_.path()).string());
}

TEST_F(FileTasksTest, ListsAtMostFiveHundredEntries) {
  for (int i = 0; i < 600; ++i) write_file(home_ / fmt::format("many/f{:03}", i), "");
  const Outcome o = run("list_files", {{"path", "~/many"}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ((*o.data)["entries"].size(), 500u);
  EXPECT_EQ((*o.data)["truncated"], true);
  EXPECT_EQ(o.output, "500 item(s) in " + shown("many") + " (first 500 shown)");
}

TEST_F(FileTasksTest, ListingAFileFails) {
  write_file(home_ / "a.txt", "x");
  const Outcome o = run("list_files", {{"path", "~/a.txt"}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "Couldn't open " + shown("a.txt") + ": Not a directory (os error 20)");
}

// ---- find_files ---------------------------------------------------------------------------

TEST(NameMatches, StarIsTheOnlySpecialCharacter) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  for (const Case& c : {
           Case{"rep", "report.docx", true},
           Case{"rep", "prepare.txt", true},
           Case{"rep", "rpe", false},
           Case{"*.pdf", "report.pdf", true},
           Case{"*.pdf", "report.pdf.txt", false},
           Case{"a*b*c", "abc", true},
           Case{"a*b*c", "axbyc", true},
           Case{"a*b*c", "acb", false},
           Case{"a*a", "a", false},
           Case{"a*a", "aa", true},
           Case{"*", "anything", true},
           Case{"**", "", true},
           Case{"re*", "report", true},
           Case{"re*", "are", false},
           Case{"?.txt", "a.txt", false},
           Case{"[ab]", "[ab]", true},
       }) {
    EXPECT_EQ(name_matches(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
}

TEST_F(FileTasksTest, FindsNamesBelowAFolderCaseInsensitively) {
  write_file(home_ / "docs/Report.PDF", "");
  write_file(home_ / "docs/old/report.pdf", "");
  write_file(home_ / "docs/.hidden.pdf", "");         // hidden files can match
  write_file(home_ / "docs/.cache/x.pdf", "");        // hidden folders are not entered
  write_file(home_ / "docs/Node_Modules/m.pdf", "");  // nor skipped names, in any case
  write_file(home_ / "docs/tmp/t.pdf", "");
  write_file(home_ / "docs/cert.pdf.pem", "");   // protected names are neither matched
  write_file(home_ / "docs/Library/l.pdf", "");  // nor entered
  fs::create_symlink(home_ / "docs/old", home_ / "docs/link.pdf");  // links are skipped
  write_file(home_ / "docs/pdfs/keep.txt", "");

  const Outcome o = run("find_files", {{"pattern", " *.PDF "}, {"path", "~/docs"}});
  ASSERT_TRUE(o.ok) << o.error;
  std::set<std::string> found;
  for (const Json& m : (*o.data)["matches"]) found.insert(m.get<std::string>());
  EXPECT_EQ(found, (std::set<std::string>{shown("docs/Report.PDF"), shown("docs/old/report.pdf"),
                                          shown("docs/.hidden.pdf")}));
  EXPECT_EQ((*o.data)["pattern"], "*.PDF");
  EXPECT_EQ((*o.data)["base"], shown("docs"));
  EXPECT_EQ(o.output, "3 match(es) for \"*.PDF\" under " + shown("docs"));
}

TEST_F(FileTasksTest, SearchesSevenLevelsAndMatchesFoldersBeforeTheirContents) {
  fs::path dir = home_ / "deep";
  for (int level = 0; level <= 8; ++level) {
    write_file(dir / "deep.txt", "");
    dir /= fmt::format("l{}", level + 1);
  }
  write_file(home_ / "deep/match-dir/inner-match", "");
  const Outcome o = run("find_files", {{"pattern", "deep.txt"}, {"path", "~/deep"}});
  // The base folder is level 0; folders at level 7 are not read.
  EXPECT_EQ((*o.data)["matches"].size(), 7u);

  const Outcome m = run("find_files", {{"pattern", "match"}, {"path", "~/deep/match-dir/.."}});
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(json::dump((*m.data)["matches"]),
            json::dump(Json{shown("deep/match-dir"), shown("deep/match-dir/inner-match")}));
}

TEST_F(FileTasksTest, StopsAtTwoHundredMatches) {
  for (int i = 0; i < 200; ++i) write_file(home_ / fmt::format("two/m{:03}", i), "");
  for (int i = 0; i < 201; ++i) write_file(home_ / fmt::format("more/m{:03}", i), "");
  const Outcome exact = run("find_files", {{"pattern", "m"}, {"path", "~/two"}});
  EXPECT_EQ((*exact.data)["matches"].size(), 200u);
  EXPECT_EQ((*exact.data)["truncated"], false);  // the 200th match was the last entry

  const Outcome more = run("find_files", {{"pattern", "*"}, {"path", "~/more"}});
  EXPECT_EQ((*more.data)["matches"].size(), 200u);
  EXPECT_EQ((*more.data)["truncated"], true);
  EXPECT_EQ(more.output, "200 match(es) for \"*\" under " + shown("more") + " (first 200 shown)");
}

TEST_F(FileTasksTest, SearchesTheHomeFolderUnlessToldOtherwise) {
  write_file(home_ / "a/needle.txt", "");
  for (const Json& args : {Json{{"pattern", "needle"}}, Json{{"pattern", "needle"}, {"path", "  "}},
                           Json{{"pattern", "needle"}, {"path", 7}}}) {
    const Outcome o = run("find_files", args);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ((*o.data)["base"], fs::canonical(home_.path()).string());
    EXPECT_EQ((*o.data)["matches"].size(), 1u);
  }
  const Outcome outside = run("find_files", {{"pattern", "hosts"}, {"path", "/etc"}});
  EXPECT_EQ(outside.error, "This path is outside the permitted files or contains protected data.");
  const Outcome protected_base = run("find_files", {{"pattern", "x"}, {"path", "~/.ssh"}});
  EXPECT_EQ(protected_base.error, "Credential files and private application data are protected.");
}

// A folder on the checked path swapped for a link between the check and the open must not lead
// out of home: the file is opened from home without following links at any step.
TEST_F(FileTasksTest, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
  testing::TempDir outside;
  write_file(outside / "box/note.txt", "outside");
  write_file(home_ / "box/note.txt", "inside");
  write_file(home_ / "other/note.txt", "other");

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path box = home_ / "box", kept = home_ / "box.kept";
    std::error_code ec;
    while (!done) {
      fs::rename(box, kept, ec);
      fs::create_directory_symlink(outside / "box", box, ec);
      fs::remove(box, ec);
      fs::rename(kept, box, ec);
    }
  });
  int inside = 0, escaped = 0;
  for (int i = 0; i < 3000; ++i) {
    const Outcome read = run("read_file", {{"path", "~/box/note.txt"}});
    const Outcome listed = run("list_files", {{"path", "~/box"}});
    if (read.ok && read.output == "outside") ++escaped;
    if (read.ok && read.output == "inside") ++inside;
    if (listed.ok && json::dump(*listed.data).find("outside") != std::string::npos) ++escaped;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(escaped, 0);
  EXPECT_GT(inside, 0) << "the race must not make every read fail";

  // A link that stays inside home is still followed when it is the path that was asked for.
  fs::create_directory_symlink(home_ / "other", home_ / "shortcut");
  const Outcome through = run("read_file", {{"path", "~/shortcut/note.txt"}});
  EXPECT_TRUE(through.ok) << through.error;
  EXPECT_EQ(through.output, "other");
}

TEST_F(FileTasksTest, RefusesEveryFileTaskWithoutAHomeFolder) {
  for (const char* home : {"", ".", "/"}) {
    SCOPED_TRACE(home);
    for (const auto& [kind, args] : {std::pair{"read_file", Json{{"path", "/etc/passwd"}}},
                                     std::pair{"list_files", Json{{"path", "/"}}},
                                     std::pair{"find_files", Json{{"pattern", "passwd"}}}}) {
      const Outcome o = execute(kind, args, home);
      EXPECT_EQ(o.error, "The home folder is unavailable.") << kind;
    }
  }
}

}  // namespace
}  // namespace kelo::computer_tasks
