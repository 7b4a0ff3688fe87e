#include "state/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kelo {
namespace {

using log::Level;
using logfile::FileLog;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 2024-03-05T07:08:09Z
Clock::WallTime march_fifth() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709622489));
}

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() { clock_.set_wall(march_fifth() + std::chrono::milliseconds(730)); }
  std::filesystem::path log_path() const { return dir_ / "kelo.log"; }
  FileLog make(Level level = Level::Warn) { return FileLog(level, log_path(), clock_); }

  TempDir dir_;
  FakeClock clock_;
};

TEST_F(LogFileTest, FormatsOneLinePerRecord) {
  struct Case {
    Level level;
    const char* expected;
  };
  for (const Case& c : {
           Case{Level::Error,
                "2024-03-05T07:08:09Z ERROR kelo_desktop_lib: couldn't save prefs: x\n"},
           Case{Level::Warn,
                "2024-03-05T07:08:09Z WARN  kelo_desktop_lib: couldn't save prefs: x\n"},
           Case{Level::Info,
                "2024-03-05T07:08:09Z INFO  kelo_desktop_lib: couldn't save prefs: x\n"},
           Case{Level::Debug,
                "2024-03-05T07:08:09Z DEBUG kelo_desktop_lib: couldn't save prefs: x\n"},
           Case{Level::Trace,
                "2024-03-05T07:08:09Z TRACE kelo_desktop_lib: couldn't save prefs: x\n"},
       }) {
    EXPECT_EQ(logfile::format_line(clock_.wall_now(), c.level, "kelo_desktop_lib",
                                   "couldn't save prefs: x"),
              c.expected);
  }

  FileLog log = make();
  log.write(Level::Warn, "kelo_desktop_lib::voice", "first");
  log.write(Level::Error, "kelo_desktop_lib", "second");
  EXPECT_EQ(read_file(log_path()),
            "2024-03-05T07:08:09Z WARN  kelo_desktop_lib::voice: first\n"
            "2024-03-05T07:08:09Z ERROR kelo_desktop_lib: second\n");
}

// An id chosen by the server can't write a second, made-up line.
TEST_F(LogFileTest, AFieldCannotForgeALine) {
  FileLog log = make();
  log.write(
      Level::Warn, "kelo_desktop_lib::computer\n",
      "task t-1\n2024-03-05T07:08:10Z ERROR kelo_desktop_lib: forged\r failed: \u202egnp.exe");
  EXPECT_EQ(read_file(log_path()),
            "2024-03-05T07:08:09Z WARN  kelo_desktop_lib::computer\\n: task t-1\\n"
            "2024-03-05T07:08:10Z ERROR kelo_desktop_lib: forged\\r failed: \\u{202E}gnp.exe\n");
}

TEST_F(LogFileTest, LevelsByTargetAndDebugSwitch) {
  struct Case {
    const char* kelo_debug;  // nullptr: unset
    Level level;
    const char* target;
    bool written;
  };
  const Case cases[] = {
      {nullptr, Level::Info, "kelo_desktop_lib", false},
      {nullptr, Level::Warn, "kelo_desktop_lib", true},
      {"0", Level::Info, "kelo_desktop_lib", false},
      {"true", Level::Info, "kelo_desktop_lib", false},
      {" 1", Level::Info, "kelo_desktop_lib", false},
      {"1\n", Level::Info, "kelo_desktop_lib", false},
      {"1", Level::Info, "kelo_desktop_lib", true},
      {"1", Level::Info, "kelo_desktop_lib::computer", true},
      {"1", Level::Debug, "kelo_desktop_lib", false},
      {"1", Level::Info, "webkit", false},
      {"1", Level::Info, "kel", false},
      {nullptr, Level::Warn, "webkit", true},
      {nullptr, Level::Error, "webkit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.kelo_debug ? c.kelo_debug : "(unset)") << " "
                                      << static_cast<int>(c.level) << " " << c.target);
    std::filesystem::remove(log_path());
    FileLog log = make(logfile::level_for(c.kelo_debug));
    EXPECT_EQ(log.enabled(c.level, c.target), c.written);
    log.write(c.level, c.target, "m");
    EXPECT_EQ(std::filesystem::exists(log_path()), c.written);
  }
}

TEST_F(LogFileTest, RotatesOnlyPastOneMebibyte) {
  const std::string line = "2024-03-05T07:08:09Z WARN  kelo_desktop_lib: next\n";
  {
    SCOPED_TRACE("exactly 1,048,576 bytes still takes the next line");
    write_file(log_path(), std::string(1'048'576, 'a'));
    FileLog log = make();
    log.write(Level::Warn, "kelo_desktop_lib", "next");
    EXPECT_EQ(std::filesystem::file_size(log_path()), 1'048'576 + line.size());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "kelo.log.1"));
  }
  {
    SCOPED_TRACE("1,048,577 bytes move to kelo.log.1 first, replacing an older one");
    write_file(dir_ / "kelo.log.1", "older");
    write_file(log_path(), std::string(1'048'577, 'b'));
    FileLog log = make();
    log.write(Level::Warn, "kelo_desktop_lib", "next");
    EXPECT_EQ(read_file(log_path()), line);
    EXPECT_EQ(read_file(dir_ / "kelo.log.1"), std::string(1'048'577, 'b'));
  }
}

TEST_F(LogFileTest, AnOpenFileRotatesOnceItHasPassedTheLimit) {
  FileLog log = make();
  const std::string message(1000, 'm');
  while (!std::filesystem::exists(dir_ / "kelo.log.1")) {
    ASSERT_LE(std::filesystem::exists(log_path()) ? std::filesystem::file_size(log_path()) : 0,
              logfile::kMaxBytes + 2000);
    log.write(Level::Warn, "kelo_desktop_lib", message);
  }
  // The older file passed the limit by at most one line; the current one holds that next line.
  auto older = std::filesystem::file_size(dir_ / "kelo.log.1");
  EXPECT_GT(older, logfile::kMaxBytes);
  EXPECT_LE(older, logfile::kMaxBytes + 1100);
  EXPECT_EQ(read_file(log_path()).find('\n'), read_file(log_path()).size() - 1);
}

TEST_F(LogFileTest, RecreatesADeletedFile) {
  FileLog log = make();
  log.write(Level::Warn, "kelo_desktop_lib", "one");
  std::filesystem::remove(log_path());
  log.write(Level::Warn, "kelo_desktop_lib", "two");
  EXPECT_EQ(read_file(log_path()), "2024-03-05T07:08:09Z WARN  kelo_desktop_lib: two\n");

  // A folder that vanished loses lines but never fails; they come back with the folder.
  std::filesystem::remove_all(dir_.path());
  log.write(Level::Warn, "kelo_desktop_lib", "lost");
  std::filesystem::create_directories(dir_.path());
  log.write(Level::Warn, "kelo_desktop_lib", "three");
  EXPECT_EQ(read_file(log_path()), "2024-03-05T07:08:09Z WARN  kelo_desktop_lib: three\n");
}

TEST_F(LogFileTest, LinesFromManyThreadsStayWhole) {
  FileLog log = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i)
        log.write(Level::Warn, "kelo_desktop_lib",
                  std::string(100 + t, static_cast<char>('a' + t)));
    });
  for (auto& t : threads) t.join();
  std::istringstream in(read_file(log_path()));
  std::string text;
  int lines = 0;
  while (std::getline(in, text)) {
    ++lines;
    auto body = text.substr(text.find(": ") + 2);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.size(), 100u + static_cast<unsigned>(body[0] - 'a'));
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  EXPECT_EQ(lines, 8 * 200);
}

TEST_F(LogFileTest, InitInstallsOnceAndRaisesTheLevel) {
  log::set_sink_for_testing(nullptr);
  log::set_max_level(Level::Warn);
  auto folder = dir_ / "logs" / "nested";
  ASSERT_TRUE(logfile::init(folder, "1", clock_));
  EXPECT_EQ(log::max_level(), Level::Info);
  log::info(log::kTarget, "Kelo {} starting", "0.2.41");
  log::at(Level::Debug, log::kTarget, "never");
  EXPECT_EQ(read_file(folder / "kelo.log"),
            "2024-03-05T07:08:09Z INFO  kelo_desktop_lib: Kelo 0.2.41 starting\n");

  // A second logger is discarded and changes nothing.
  log::set_max_level(Level::Warn);
  EXPECT_FALSE(logfile::init(dir_ / "other", nullptr, clock_));
  EXPECT_EQ(log::max_level(), Level::Warn);
  log::warn(log::kTarget, "still here");
  EXPECT_NE(read_file(folder / "kelo.log").find("still here"), std::string::npos);

  log::set_sink_for_testing(nullptr);
}

}  // namespace
}  // namespace kelo
