#include "updates/updates.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "fake_server.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"
#include "updates/minisign.h"
#include "updates/tar.h"

namespace kelo {
namespace {

using testing::FakePlatform;
using testing::FakeServer;
using testing::read_file;
using testing::Reply;
using testing::TempDir;
using testing::write_file;

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A key pair made by the minisign tool, and signatures made with it.
struct Signer {
  explicit Signer(const TempDir& d, std::string name) : dir(d), stem(std::move(name)) {
    run(fmt::format("minisign -G -W -p '{0}.pub' -s '{0}.key'", (dir / stem).string()));
  }
  std::string public_key() const { return read_file(dir / (stem + ".pub")); }
  // The signature file's text for `data`: prehashed unless `legacy`.
  std::string sign(const std::string& data, const std::string& comment = "kelo 0.3.0",
                   bool legacy = false) const {
    write_file(dir / "signed", data);
    std::filesystem::remove(dir / "signed.minisig");
    run(fmt::format("minisign -S {} -s '{}' -m '{}' -t '{}'", legacy ? "-l" : "",
                    (dir / (stem + ".key")).string(), (dir / "signed").string(), comment));
    return read_file(dir / "signed.minisig");
  }
  const TempDir& dir;
  std::string stem;
};

// One tar entry written by hand, so that archives the tar tool would not make can be tried.
std::string tar_entry(const std::string& name, char type, const std::string& body = "",
                      const std::string& link = "", const char* mode = "0000755") {
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  h.replace(100, 7, mode);
  h.replace(108, 7, "0000000");
  h.replace(116, 7, "0000000");
  h.replace(124, 11, fmt::format("{:011o}", body.size()));
  h.replace(136, 11, "00000000000");
  h[156] = type;
  h.replace(157, std::min<std::size_t>(link.size(), 100), link.substr(0, 100));
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  h.replace(148, 7, fmt::format("{:06o}", sum) + '\0');
  std::string padded = body + std::string((512 - body.size() % 512) % 512, '\0');
  return h + padded;
}
std::string tar_end() { return std::string(1024, '\0'); }

// A package made the way releases are: the tar tool over an install folder.
std::string package(const TempDir& dir, const std::string& program) {
  auto src = dir / "package-src";
  std::filesystem::remove_all(src);
  std::filesystem::create_directories(src / "lib");
  write_file(src / "kelo", program);
  std::filesystem::permissions(src / "kelo", std::filesystem::perms::owner_all);
  write_file(src / "lib" / "data.txt", "new data");
  run(fmt::format("tar -C '{}' -cf '{}' .", src.string(), (dir / "package.tar").string()));
  return read_file(dir / "package.tar");
}

TEST(Minisign, VerifiesWhatTheToolSignsAndNothingElse) {
  TempDir dir;
  Signer key(dir, "release");
  Signer other(dir, "other");
  const std::string data = "the package bytes";
  const std::string prehashed = key.sign(data, "version:0.3.0");
  const std::string legacy = key.sign(data, "version:0.3.0", true);

  auto ok = minisign::verify(key.public_key(), data, prehashed);
  ASSERT_TRUE(ok) << ok.error().sentence;
  EXPECT_EQ(ok->trusted_comment, "version:0.3.0");
  EXPECT_TRUE(minisign::verify(key.public_key(), data, legacy));

  // The configuration's form of the key: base64 of the key file.
  const std::string file = key.public_key();
  run(fmt::format("sh -c \"base64 -w0 '{0}' > '{0}.b64'\"", (dir / "release.pub").string()));
  ASSERT_EQ(read_file(dir / "release.pub.b64").size(), 152u);
  EXPECT_TRUE(minisign::verify(read_file(dir / "release.pub.b64"), data, prehashed));

  std::string tampered_comment = prehashed;
  tampered_comment.replace(tampered_comment.find("version:0.3.0"), 13, "version:9.9.9");
  struct Case {
    const char* name;
    std::string key, data, signature;
  };
  const Case bad[] = {
      {"tampered file", file, data + "!", prehashed},
      {"tampered legacy file", file, "The package bytes", legacy},
      {"tampered trusted comment", file, data, tampered_comment},
      {"another key", other.public_key(), data, prehashed},
      {"no signature", file, data, ""},
      {"garbage", file, data, "untrusted comment: x\nnot base64\ntrusted comment: y\nzz\n"},
  };
  for (const Case& c : bad) {
    auto r = minisign::verify(c.key, c.data, c.signature);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().sentence, "The update's signature isn't valid.") << c.name;
  }
}

TEST(Updates, TheManifestAddressChangesEachMinuteAndStartsAtZero) {
  using namespace std::chrono;
  const Clock::WallTime before(seconds(1'800'000'059));
  const Clock::WallTime after(seconds(1'800'000'060));
  const std::string base =
      "https://store.example/storage/v1/object/public/kelo-releases/desktop/updates/"
      "{{target}}-{{arch}}.json?check=";
  EXPECT_EQ(updates::endpoint("https://store.example/", before), base + "30000000");
  EXPECT_EQ(updates::endpoint("https://store.example", after), base + "30000001");
  EXPECT_EQ(updates::endpoint("https://store.example", Clock::WallTime(seconds(-120))), base + "0");
}

TEST(Updates, VersionsCompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  for (const Case& c : {Case{"0.2.42", "0.2.41", 1}, Case{"0.10.0", "0.9.9", 1},
                        Case{"0.2.41", "0.2.41", 0}, Case{"v1.0.0", "1.0.0", 0},
                        Case{"1.0.0-beta.2", "1.0.0", -1}, Case{"1.0.0-beta.11", "1.0.0-beta.2", 1},
                        Case{"1.0.0-alpha", "1.0.0-alpha.1", -1}, Case{"1.0.0+build", "1.0.0", 0}})
    EXPECT_EQ(updates::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "x", "", "1.0.0-"})
    EXPECT_EQ(updates::compare_versions(bad, "1.0.0"), std::nullopt) << bad;
}

TEST(Tar, RefusesEntriesThatLeaveTheFolderOrAreNotPlainFiles) {
  struct Case {
    const char* name;
    std::string archive;
  };
  const Case cases[] = {
      {"dot-dot", tar_entry("../escape", '0', "x") + tar_end()},
      {"inner dot-dot", tar_entry("lib/../../escape", '0', "x") + tar_end()},
      {"absolute", tar_entry("/tmp/escape", '0', "x") + tar_end()},
      {"symbolic link", tar_entry("kelo", '2', "", "/bin/sh") + tar_end()},
      {"hard link", tar_entry("kelo", '1', "", "other") + tar_end()},
      {"device", tar_entry("null", '3') + tar_end()},
      {"cut short", tar_entry("kelo", '0', std::string(2000, 'x')).substr(0, 1500)},
      {"bad checksum",
       [] {
         auto e = tar_entry("kelo", '0', "x");
         e[0] = 'K';
         return e + tar_end();
       }()},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "out");
    auto r = tar::unpack(c.archive, dir / "out");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().sentence, "The update package is damaged.") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "escape")) << c.name;
  }
}

TEST(Tar, UnpacksFoldersFilesAndLongNames) {
  TempDir dir;
  const std::string long_name = std::string(120, 'n') + ".txt";
  std::string archive = tar_entry("lib/", '5') +
                        tar_entry("lib/a.txt", '0', "alpha", "", "0000644") +
                        tar_entry("././@LongLink", 'L', "lib/" + long_name) +
                        tar_entry("lib/truncated", '0', "long") + tar_end();
  std::filesystem::create_directories(dir / "out");
  ASSERT_TRUE(tar::unpack(archive, dir / "out"));
  EXPECT_EQ(read_file(dir / "out" / "lib" / "a.txt"), "alpha");
  EXPECT_EQ(read_file(dir / "out" / "lib" / long_name), "long");
}

class UpdatesTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(install / "lib");
    write_file(install / "kelo", "old program");
    write_file(install / ".kelo-install", "");
    write_file(install / "lib" / "old.txt", "old data");
    settings.store = server.url();
    settings.public_key = key.public_key();
    settings.install_dir = install;
    settings.arch = "x86_64";
    settings.current_version = "0.2.41";
    settings.timeout = std::chrono::milliseconds(10'000);
    parts.updates = std::make_shared<updates::Updates>(settings);
    parts.meetings->on_busy = [this](platform::App&) {
      return busy_answers.empty() ? false : next_busy();
    };
  }
  bool next_busy() {
    bool b = busy_answers.front();
    busy_answers.erase(busy_answers.begin());
    return b;
  }
  void publish(const std::string& version, const std::string& pkg, const std::string& signature,
               Reply package_reply) {
    server.set("GET", kManifest,
               Reply::json(Json{{"version", version},
                                {"url", server.url() + "/packages/kelo.tar"},
                                {"signature", signature},
                                {"notes", "ignored"}}));
    (void)pkg;
    server.set("GET", "/packages/kelo.tar", std::move(package_reply));
  }
  void publish(const std::string& version, const std::string& pkg, const std::string& signature) {
    publish(version, pkg, signature, Reply::bytes(pkg));
  }

  static constexpr const char* kManifest =
      "/storage/v1/object/public/kelo-releases/desktop/updates/linux-x86_64.json";
  FakeServer server;
  TempDir dir;
  std::filesystem::path install = dir / "kelo-install-dir";
  Signer key{dir, "release"};
  FakePlatform app{dir / "data"};
  updates::Settings settings;
  testing::FakeSubsystems parts;
  std::vector<bool> busy_answers;
};

TEST_F(UpdatesTest, ASignedReleaseIsInstalledInPlaceAndRestarts) {
  const std::string pkg = package(dir, "new program");
  publish("0.3.0", pkg, key.sign(pkg));

  auto newer = updates::check_update(app, *parts.updates);
  ASSERT_TRUE(newer) << newer.error().sentence;
  EXPECT_EQ(*newer, "0.3.0");
  auto query = server.last(kManifest)->param("check");
  ASSERT_TRUE(query);
  EXPECT_GT(std::stoll(*query), 29'000'000);

  auto installed = updates::install_update(app, *parts.meetings, *parts.updates);
  ASSERT_TRUE(installed) << installed.error().sentence;
  EXPECT_EQ(app.restarts, 1);
  EXPECT_EQ(read_file(install / "kelo"), "new program");
  EXPECT_EQ(read_file(install / "lib" / "data.txt"), "new data");
  EXPECT_FALSE(std::filesystem::exists(install / "lib" / "old.txt"));
  EXPECT_TRUE(std::filesystem::exists(install / ".kelo-install"));
  EXPECT_EQ(
      std::filesystem::status(install / "kelo").permissions() & std::filesystem::perms::owner_exec,
      std::filesystem::perms::owner_exec);
  // Nothing is left beside the install folder.
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind(".kelo-install-dir", 0) == 0)
      beside.push_back(e.path().filename());
  EXPECT_TRUE(beside.empty());

  auto progress = app.emitted("update-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["downloaded"], pkg.size());
  EXPECT_EQ(progress.back().payload["total"], pkg.size());
}

TEST_F(UpdatesTest, TheFakeStoreServesAPublishedRelease) {
  server.reset();
  auto none = updates::check_update(app, *parts.updates);
  ASSERT_TRUE(none) << none.error().sentence;
  EXPECT_EQ(*none, std::nullopt) << "nothing published: 204";

  const std::string pkg = package(dir, "new program");
  server.publish_release("0.3.0", pkg, key.sign(pkg));
  ASSERT_TRUE(updates::install_update(app, *parts.meetings, *parts.updates));
  EXPECT_EQ(read_file(install / "kelo"), "new program");
  EXPECT_EQ(app.restarts, 1);
}

TEST_F(UpdatesTest, TheReleaseScriptsPackageAndManifestInstall) {
  write_file(dir / "program", "#!/bin/sh\necho released\n");
  const auto out = dir / "release";
  run(fmt::format("'{}/scripts/package-update' '{}' 0.4.0 '{}' '{}' '{}/packages/kelo.tar'",
                  KELO_SOURCE_DIR, (dir / "program").string(), (dir / "release.key").string(),
                  out.string(), server.url()));
  auto manifest = json::parse(read_file(out / "manifest.json"));
  ASSERT_TRUE(manifest);
  server.set("GET", kManifest, Reply::json(*manifest));
  server.set("GET", "/packages/kelo.tar", Reply::bytes(read_file(out / "kelo-0.4.0.tar")));

  auto installed = updates::install_update(app, *parts.meetings, *parts.updates);
  ASSERT_TRUE(installed) << installed.error().sentence;
  EXPECT_EQ(read_file(install / "kelo"), "#!/bin/sh\necho released\n");
  EXPECT_EQ(::access((install / "kelo").c_str(), X_OK), 0);
  EXPECT_EQ(app.restarts, 1);
}

TEST_F(UpdatesTest, ProgressWithoutALengthHasNoTotal) {
  const std::string pkg = package(dir, "new program");
  Reply chunked;
  chunked.content_type = "application/x-tar";
  for (std::size_t at = 0; at < pkg.size(); at += 4096)
    chunked.pieces.push_back(pkg.substr(at, 4096));
  publish("0.3.0", pkg, key.sign(pkg), chunked);
  ASSERT_TRUE(updates::install_update(app, *parts.meetings, *parts.updates));
  auto progress = app.emitted("update-progress");
  ASSERT_GE(progress.size(), 2u);
  std::uint64_t last = 0;
  for (const auto& e : progress) {
    EXPECT_TRUE(e.payload["total"].is_null());
    EXPECT_GT(e.payload["downloaded"].get<std::uint64_t>(), last);
    last = e.payload["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, pkg.size());
}

TEST_F(UpdatesTest, FailuresLeaveTheOldInstallAndClearTheFlag) {
  const std::string pkg = package(dir, "new program");
  Signer other(dir, "other");
  struct Case {
    const char* name;
    std::function<void(UpdatesTest&)> arrange;
    std::string sentence;
  };
  const Case cases[] = {
      {"another key", [&](UpdatesTest& t) { t.publish("0.3.0", pkg, other.sign(pkg)); },
       "The update's signature isn't valid."},
      {"signed for another version",
       [&](UpdatesTest& t) { t.publish("0.3.0", pkg, t.key.sign(pkg, "kelo 0.2.9")); },
       "The update's signature isn't valid."},
      {"tampered package", [&](UpdatesTest& t) { t.publish("0.3.0", pkg, t.key.sign(pkg + "x")); },
       "The update's signature isn't valid."},
      {"meeting before",
       [&](UpdatesTest& t) {
         t.publish("0.3.0", pkg, t.key.sign(pkg));
         t.busy_answers = {true};
       },
       std::string(updates::kMeetingBefore)},
      {"meeting during download",
       [&](UpdatesTest& t) {
         t.publish("0.3.0", pkg, t.key.sign(pkg));
         t.busy_answers = {false, true};
       },
       std::string(updates::kMeetingDuring)},
      {"up to date", [&](UpdatesTest& t) { t.publish("0.2.41", pkg, t.key.sign(pkg)); },
       std::string(updates::kUpToDate)},
      {"no content", [&](UpdatesTest& t) { t.server.set("GET", kManifest, Reply::text("", 204)); },
       std::string(updates::kUpToDate)},
      {"store error",
       [&](UpdatesTest& t) { t.server.set("GET", kManifest, Reply::text("oops", 500)); },
       "Could not check for updates. Check your connection and try again. The update store "
       "answered 500."},
      {"manifest of 2 MiB",
       [&](UpdatesTest& t) {
         t.server.set("GET", kManifest,
                      Reply::json(Json{{"version", "0.3.0"}, {"pad", std::string(2 << 20, 'x')}}));
       },
       "The release manifest is larger than Kelo allows."},
      {"package store unreachable",
       [&](UpdatesTest& t) {
         t.server.set("GET", kManifest,
                      Reply::json(Json{{"version", "0.3.0"},
                                       {"url", "http://127.0.0.1:1/kelo.tar"},
                                       {"signature", t.key.sign(pkg)}}));
       },
       "Could not download the update: the server couldn't be reached. Check your connection and "
       "try again."},
      {"package cut short",
       [&](UpdatesTest& t) {
         Reply cut = Reply::bytes(pkg);
         cut.end = Reply::End::Cut;
         cut.cut_after = pkg.size() / 2;
         t.publish("0.3.0", pkg, t.key.sign(pkg), cut);
       },
       "Could not download the update: the connection broke off. Check your connection and try "
       "again."},
      {"package redirected to plain http",
       [&](UpdatesTest& t) {
         t.publish("0.3.0", pkg, t.key.sign(pkg));
         Reply moved = Reply::text("", 302);
         moved.headers.emplace_back("Location", t.server.url() + "/packages/kelo.tar");
         t.server.set("GET", "/packages/moved.tar", moved);
         t.server.set("GET", kManifest,
                      Reply::json(Json{{"version", "0.3.0"},
                                       {"url", t.server.url() + "/packages/moved.tar"},
                                       {"signature", t.key.sign(pkg)}}));
       },
       "Could not download the update: the server redirected Kelo to an insecure (http) address. "
       "Check your connection and try again."},
      {"package missing",
       [&](UpdatesTest& t) { t.publish("0.3.0", pkg, t.key.sign(pkg), Reply::text("no", 404)); },
       "Download request failed with status: 404"},
      {"package with a link",
       [&](UpdatesTest& t) {
         std::string evil = tar_entry("kelo", '2', "", "/bin/sh") + tar_end();
         t.publish("0.3.0", evil, t.key.sign(evil));
       },
       "The update package is damaged."},
      {"package without the program",
       [&](UpdatesTest& t) {
         std::string empty = tar_entry("lib/", '5') + tar_end();
         t.publish("0.3.0", empty, t.key.sign(empty));
       },
       "The update package is damaged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    busy_answers.clear();
    c.arrange(*this);
    auto r = updates::install_update(app, *parts.meetings, *parts.updates);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence, c.sentence);
    EXPECT_FALSE(parts.updates->installing);
    EXPECT_EQ(app.restarts, 0);
    EXPECT_EQ(read_file(install / "kelo"), "old program");
    EXPECT_EQ(read_file(install / "lib" / "old.txt"), "old data");
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(".kelo-install-dir", 0) == 0) ++entries;
    EXPECT_EQ(entries, 0u) << "no unpacked folder is left behind";
  }
}

TEST_F(UpdatesTest, StagingFoldersOfAnInterruptedInstallAreRemovedAtStart) {
  namespace fs = std::filesystem;
  const auto beside = [&](const std::string& name) { return dir / name; };
  for (const char* left :
       {".kelo-install-dir.update-Ab12Cd", ".kelo-install-dir.update-Xy34Zw.old"}) {
    fs::create_directories(beside(left) / "lib");
    write_file(beside(left) / "lib" / "big.bin", std::string(4096, 'x'));
  }
  // Not ours, or not a folder: kept. A link is not followed into what it names.
  fs::create_directories(beside("keep") / "inside");
  fs::create_directories(beside(".kelo-install-dir.update-toolong1"));
  fs::create_directories(beside(".other.update-Ab12Cd"));
  write_file(beside(".kelo-install-dir.update-file12"), "x");
  fs::create_directory_symlink(beside("keep"), beside(".kelo-install-dir.update-Link12"));

  EXPECT_EQ(updates::remove_stale_staging(install), 2u);
  EXPECT_FALSE(fs::exists(beside(".kelo-install-dir.update-Ab12Cd")));
  EXPECT_FALSE(fs::exists(beside(".kelo-install-dir.update-Xy34Zw.old")));
  for (const char* kept :
       {"keep/inside", ".kelo-install-dir.update-toolong1", ".other.update-Ab12Cd",
        ".kelo-install-dir.update-file12", ".kelo-install-dir.update-Link12"})
    EXPECT_TRUE(fs::exists(beside(kept))) << kept;
  EXPECT_EQ(read_file(install / "kelo"), "old program");
  EXPECT_EQ(updates::remove_stale_staging({}), 0u);
}

TEST_F(UpdatesTest, ASecondInstallIsRefusedWithoutClearingTheFirst) {
  parts.updates->installing = true;
  auto r = updates::install_update(app, *parts.meetings, *parts.updates);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, updates::kAlreadyInstalling);
  EXPECT_TRUE(parts.updates->installing);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(UpdatesTest, ACopyWithoutAnInstallFolderDoesNotReplaceItself) {
  updates::Settings uninstalled = settings;
  uninstalled.install_dir.clear();
  updates::Updates other(uninstalled);
  const std::string pkg = package(dir, "new program");
  publish("0.3.0", pkg, key.sign(pkg));
  auto r = updates::install_update(app, *parts.meetings, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, updates::kNotReplaceable);
  EXPECT_TRUE(server.received("/packages/kelo.tar").empty());
}

}  // namespace
}  // namespace kelo
