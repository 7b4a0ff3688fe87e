// The voice files on disk: unpacking and its refusals, the swap into place, the marker check
// and the runtime's re-verification. Real files in a temporary folder.
#include "voice/assets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"
#include "util/files.h"
#include "wake_support.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::ZipEntry;

TEST(AssetsTest, DigestIsLowerCaseHex) {
  EXPECT_EQ(assets::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(assets::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AssetsTest, ExtractDropsTheTopFolderAndKeepsOnlyAskedEndings) {
  TempDir dir;
  const std::string archive = make_zip({
      {"top/", "", std::nullopt, true},
      {"top/libvosk.so", "lib"},
      {"top/sub/LIBEXTRA.SO", "upper"},  // the ending is compared in lower case
      {"top/vosk_api.h", "header"},
      {"stray.so", "outside the top folder"},
  });
  auto written = assets::extract(archive, dir / "runtime", {".so"});
  ASSERT_TRUE(written) << written.error().sentence;
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(read_file(dir / "runtime/libvosk.so"), "lib");
  EXPECT_EQ(read_file(dir / "runtime/sub/LIBEXTRA.SO"), "upper");
  EXPECT_FALSE(fs::exists(dir / "runtime/vosk_api.h"));
  EXPECT_FALSE(fs::exists(dir / "runtime/stray.so"));
  EXPECT_FALSE(fs::exists(dir / "stray.so"));

  auto every = assets::extract(archive, dir / "model", {});
  ASSERT_TRUE(every);
  EXPECT_EQ(*every, 3u);
  EXPECT_EQ(read_file(dir / "model/vosk_api.h"), "header");
}

TEST(AssetsTest, ExtractRefusesEntriesThatLeaveTheFolderOrAreNotPlainFiles) {
  struct Case {
    const char* what;
    ZipEntry entry;
    std::string message;
  };
  const Case cases[] = {
      {"climbing with slashes",
       {"top/../../evil.so", "x"},
       "unsafe path in archive: top/../../evil.so"},
      {"climbing with backslashes",
       {"top\\..\\evil.so", "x"},
       "unsafe path in archive: top/../evil.so"},
      {"two dots inside the tree", {"top/a/../b.so", "x"}, "unsafe path in archive: top/a/../b.so"},
      {"absolute name", {"/etc/evil.so", "x"}, "unsafe path in archive: /etc/evil.so"},
      {"symbolic link",
       {"top/link.so", "/etc/passwd", S_IFLNK | 0777},
       "unsafe path in archive: top/link.so"},
      {"device", {"top/dev.so", "", S_IFCHR | 0666}, "unsafe path in archive: top/dev.so"},
      {"pipe", {"top/fifo.so", "", S_IFIFO | 0666}, "unsafe path in archive: top/fifo.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string archive =
        make_zip({{"top/first.so", "before"}, c.entry, {"top/after.so", "after"}});
    auto written = assets::extract(archive, dir / "out" / "runtime", {".so"});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().sentence, c.message);
    // Entries before the refused one stay written; nothing of it or after it is.
    EXPECT_EQ(read_file(dir / "out/runtime/first.so"), "before");
    EXPECT_FALSE(fs::exists(dir / "out/runtime/after.so"));
    EXPECT_FALSE(fs::exists(dir / "out/evil.so"));
    EXPECT_FALSE(fs::exists(dir / "evil.so"));
    EXPECT_FALSE(fs::is_symlink(dir / "out/runtime/link.so"));
  }
}

TEST(AssetsTest, ExtractSaysWhenTheBytesAreNoArchive) {
  TempDir dir;
  auto written = assets::extract("not a zip at all", dir / "x", {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().sentence.starts_with("bad archive: ")) << written.error().sentence;
}

// Sets the uncompressed size that the archive's two headers declare for its only entry.
std::string declaring(std::string archive, std::uint32_t size) {
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  const auto local = archive.find(std::string("PK\x03\x04", 4));
  const auto central = archive.find(std::string("PK\x01\x02", 4));
  if (local == std::string::npos || central == std::string::npos) throw std::runtime_error("zip");
  put(local + 22);
  put(central + 24);
  return archive;
}

// The archive with its entry "top/b" renamed "top/a" (the writer refuses a name twice).
std::string renaming(std::string archive) {
  for (auto at = archive.find("top/b"); at != std::string::npos; at = archive.find("top/b", at))
    archive[at + 4] = 'a';
  return archive;
}

// The archive's sizes are claims: nothing is set aside for them, each file must hold exactly
// what its entry declares, the files together stay under the cap, and no file is written twice.
TEST(AssetsTest, ExtractHoldsEntriesToTheirSizesTheWholeToItsCapAndNamesToOnce) {
  const std::string text(600, 'x');
  struct Case {
    const char* what;
    std::string archive;
    std::uint64_t cap;
    std::string message;
  };
  const Case cases[] = {
      // The reader itself may notice first that the data cannot be that long.
      {"one byte declaring 3 GiB", declaring(make_zip({{"top/big", "a"}}), 3u << 30),
       assets::kMaxUnpackedBytes, "top/big: "},
      {"stored byte declaring 3 GiB",
       declaring(make_zip({{"top/big", "a", std::nullopt, false, true}}), 3u << 30),
       assets::kMaxUnpackedBytes, "top/big: "},
      {"more data than declared", declaring(make_zip({{"top/big", text}}), 10),
       assets::kMaxUnpackedBytes, "top/big: an entry holds more than it declares"},
      {"over the cap together", make_zip({{"top/a", text}, {"top/b", text}}), 1000,
       "top/b: the archive unpacks to more than Kelo allows"},
      {"declared over the cap", declaring(make_zip({{"top/big", "a"}}), 2000), 1000,
       "top/big: the archive unpacks to more than Kelo allows"},
      {"a name given twice", renaming(make_zip({{"top/a", "first"}, {"top/b", "second"}})),
       assets::kMaxUnpackedBytes, "repeated name in archive: top/a"},
      {"two top folders, one file", make_zip({{"top/a", "first"}, {"other/a", "second"}}),
       assets::kMaxUnpackedBytes, "repeated name in archive: other/a"},
      {"the same file spelt twice", make_zip({{"top/a", "first"}, {"top/./a", "second"}}),
       assets::kMaxUnpackedBytes, "repeated name in archive: top/./a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto written = assets::extract(c.archive, dir / "out", {}, c.cap);
    ASSERT_FALSE(written);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(written.error().sentence.starts_with(c.message)) << written.error().sentence;
    } else {
      EXPECT_EQ(written.error().sentence, c.message);
    }
    // A first file of a repeated name is never overwritten.
    if (fs::exists(dir / "out/a")) {
      EXPECT_NE(read_file(dir / "out/a"), "second");
    }
  }
  // Exactly at the cap is allowed.
  TempDir dir;
  auto fits = assets::extract(make_zip({{"top/a", text}, {"top/b", text}}), dir / "out", {}, 1200);
  ASSERT_TRUE(fits) << fits.error().sentence;
  EXPECT_EQ(*fits, 2u);
}

TEST(AssetsTest, InstallSwapsTheWholeFolderOrLeavesTheOldOne) {
  TempDir dir;
  const fs::path root = dir.path();
  const assets::Asset model{"speech model", "", "", "model", {}};
  write_file(root / "model/old.txt", "old");
  write_file(root / ".model.ok", "digest");

  // A refused archive changes nothing: old files and marker stay, no temporary folder is left.
  auto refused =
      assets::install(make_zip({{"top/new.txt", "new"}, {"top/../../x", "x"}}), root, model);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(root / "model/old.txt"), "old");
  EXPECT_FALSE(fs::exists(root / "model/new.txt"));
  EXPECT_TRUE(fs::exists(root / ".model.ok"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);

  // A good one replaces the folder as a whole and takes the marker away until it is rewritten.
  auto installed =
      assets::install(make_zip({{"top/new.txt", "new"}, {"top/conf/a.conf", "a"}}), root, model);
  ASSERT_TRUE(installed) << installed.error().sentence;
  EXPECT_EQ(*installed, 2u);
  EXPECT_FALSE(fs::exists(root / "model/old.txt"));
  EXPECT_EQ(read_file(root / "model/conf/a.conf"), "a");
  EXPECT_FALSE(fs::exists(root / ".model.ok"));
  EXPECT_FALSE(fs::exists(root / ".model.partial"));
  EXPECT_FALSE(fs::exists(root / ".model.old"));
}

// The process dies at some moment of an install (as a crash or a power cut would stop it):
// whatever is left, a marker never stands beside a half-made folder.
TEST(AssetsTest, AKilledInstallLeavesTheOldSetOrNoMarker) {
  std::vector<ZipEntry> files;
  for (int i = 0; i < 24; ++i)
    files.emplace_back("top/part" + std::to_string(i) + ".bin", std::string(256 * 1024, 'a' + i));
  const std::string archive = make_zip(files);
  const assets::Asset model{"speech model", "", "", "model", {}};
  for (int delay_us : {0, 100, 500, 1000, 2000, 5000, 10000, 20000, 50000, 200000}) {
    SCOPED_TRACE(delay_us);
    TempDir dir;
    write_file(dir / "model/old.bin", "old");
    write_file(dir / ".model.ok", "old digest");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (assets::install(archive, dir.path(), model))
        (void)files::write_atomically(dir / ".model.ok", "new digest");
      _exit(0);
    }
    usleep(static_cast<useconds_t>(delay_us));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    if (!fs::exists(dir / ".model.ok")) continue;  // fetched again next time
    const std::string marker = read_file(dir / ".model.ok");
    if (marker == "old digest") {
      EXPECT_EQ(read_file(dir / "model/old.bin"), "old");
      EXPECT_FALSE(fs::exists(dir / "model/part0.bin"));
    } else {
      EXPECT_EQ(marker, "new digest");
      for (int i = 0; i < 24; ++i)
        EXPECT_EQ(fs::file_size(dir / "model" / ("part" + std::to_string(i) + ".bin")),
                  256u * 1024);
      EXPECT_FALSE(fs::exists(dir / "model/old.bin"));
    }
  }
}

TEST(AssetsTest, InstallIgnoresLeftoversOfACrashedRun) {
  TempDir dir;
  const assets::Asset runtime{"speech engine", "", "", "runtime", {".so"}};
  write_file(dir / ".runtime.partial/half.so", "half");
  auto installed = assets::install(make_zip({{"top/libvosk.so", "lib"}}), dir.path(), runtime);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(fs::exists(dir / "runtime/half.so"));
  EXPECT_EQ(read_file(dir / "runtime/libvosk.so"), "lib");
}

TEST(AssetsTest, ReadyNeedsBothMarkersAndTheKeptArchive) {
  TempDir dir;
  const auto manifest = testing::manifest_for("r", "m");
  EXPECT_FALSE(assets::ready(dir.path(), manifest));
  write_file(dir / ".runtime.ok", "x");
  fs::create_directory(dir / ".model.ok");  // any kind of entry counts as a marker
  EXPECT_FALSE(assets::ready(dir.path(), manifest));
  fs::create_directory(dir / "runtime-verified.zip");  // but the archive must be a file
  EXPECT_FALSE(assets::ready(dir.path(), manifest));
  fs::remove(dir / "runtime-verified.zip");
  write_file(dir / "runtime-verified.zip", "zip");
  EXPECT_TRUE(assets::ready(dir.path(), manifest));
}

TEST(AssetsTest, VerifyRuntimeChecksTheKeptArchiveAndEveryInstalledLibrary) {
  const std::string archive = make_zip({{"top/libvosk.so", "library"},
                                        {"top/libextra.SO", "extra"},
                                        {"top/readme.txt", "not checked"},
                                        {"toplevel.so", "not checked either"}});
  const auto manifest = testing::manifest_for(archive, "m");
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> change;
    std::string error;  // empty: verified
  };
  const Case cases[] = {
      {"as installed", [](const fs::path&) {}, ""},
      {"no kept archive", [](const fs::path& r) { fs::remove(r / "runtime-verified.zip"); },
       "Download the voice files again to verify the speech engine."},
      {"kept archive changed",
       [](const fs::path& r) { write_file(r / "runtime-verified.zip", "x"); },
       "The speech engine archive failed its integrity check."},
      {"library missing", [](const fs::path& r) { fs::remove(r / "runtime/libextra.SO"); },
       "The speech engine is incomplete. Download voice files again."},
      {"library altered",
       [](const fs::path& r) { write_file(r / "runtime/libvosk.so", "patched"); },
       "A speech engine library changed. Download voice files again before using it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "runtime-verified.zip", archive);
    write_file(dir / "runtime/libvosk.so", "library");
    write_file(dir / "runtime/libextra.SO", "extra");
    c.change(dir.path());
    auto verified = assets::verify_runtime(dir / "runtime", manifest);
    if (c.error.empty())
      EXPECT_TRUE(verified) << verified.error().sentence;
    else
      EXPECT_EQ(verified ? std::string("verified") : verified.error().sentence, c.error);
  }

  TempDir dir;
  const std::string without_library = make_zip({{"top/readme.txt", "text"}});
  write_file(dir / "runtime-verified.zip", without_library);
  auto none = assets::verify_runtime(dir / "runtime", testing::manifest_for(without_library, "m"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sentence, "No verified speech engine libraries were found.");
  auto no_parent = assets::verify_runtime("runtime", manifest);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().sentence, "Invalid voice runtime directory");
}

}  // namespace
}  // namespace kelo
