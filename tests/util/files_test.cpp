#include "util/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Files, ReplacesTheFileWithExactlyTheModeAsked) {
  struct Case {
    const char* name;
    const char* before;      // nullptr: no file yet
    mode_t stale_temp_mode;  // 0: no temporary file left from before
    mode_t mode;
  };
  const Case cases[] = {
      {"a new file", nullptr, 0, 0644},
      {"over an older file", "old and longer than the new", 0, 0600},
      {"over a wider temporary file left by a crash", "old", 0666, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "state.json";
    if (c.before != nullptr) write_file(path, c.before);
    if (c.stale_temp_mode != 0) {
      write_file(files::temporary_path(path), "half");
      fs::permissions(files::temporary_path(path), static_cast<fs::perms>(c.stale_temp_mode));
    }
    ASSERT_TRUE(files::write_atomically(path, "new", c.mode).ok());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), c.mode);
    EXPECT_FALSE(fs::exists(fs::symlink_status(files::temporary_path(path))));
  }
}

// A full disk shows as a failed write: the old file stays whole and nothing cut is left.
TEST(Files, AFailedWriteKeepsTheOldFileAndLeavesNothing) {
  TempDir dir;
  const auto path = dir / "big.bin";
  write_file(path, "old");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status written = files::write_atomically(path, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().sentence, "File too large");
  EXPECT_NE(written.error().detail.find("big.bin.tmp"), std::string::npos);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_FALSE(fs::exists(files::temporary_path(path)));
}

TEST(Files, FailuresSayWhatTheSystemSaid) {
  {
    SCOPED_TRACE("no such folder");
    TempDir dir;
    const Status written = files::write_atomically(dir / "missing" / "f", "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().sentence, "No such file or directory");
  }
  {
    SCOPED_TRACE("a folder in the file's place: what was written is kept");
    TempDir dir;
    fs::create_directories(dir / "f" / "inside");
    const Status written = files::write_atomically(dir / "f", "kept");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().sentence, "Is a directory");
    EXPECT_EQ(read_file(files::temporary_path(dir / "f")), "kept");
  }
}

// A link at the temporary name would send the content elsewhere: it is refused and removed, so
// the next write succeeds and the link's target is never touched.
TEST(Files, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir dir;
  const auto path = dir / "notes.txt";
  write_file(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", files::temporary_path(path));
  EXPECT_FALSE(files::write_atomically(path, "new").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(files::temporary_path(path))));
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
  ASSERT_TRUE(files::write_atomically(path, "new").ok());
  EXPECT_EQ(read_file(path), "new");
}

}  // namespace
}  // namespace kelo
