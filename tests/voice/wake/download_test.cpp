// One voice file over the program's transfer, against a real HTTP server on 127.0.0.1: the
// size cap, the redirect rule, the digest taken on the way and nothing left behind.
#include "voice/download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "voice/assets.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = http_.bind_to_any_port("127.0.0.1");
    http_.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100'000, 'v'), "application/zip");
    });
    // An endless body, as a hostile or broken store might send.
    http_.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/zip",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         const std::string piece(64 * 1024, 'x');
                                         sent_ += piece.size();
                                         return sink.write(piece.data(), piece.size());
                                       });
    });
    http_.Get("/to-plain-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(base() + "/file");
    });
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    http_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool folder_is_empty() const { return fs::is_empty(dir_.path()); }

  testing::TempDir dir_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> sent_{0};
};

TEST_F(DownloadTest, AWholeFileIsOnDiskWithItsDigest) {
  std::uint64_t last = 0, total = 0;
  {
    auto got = download::get_file(base() + "/file", dir_.path(), 200'000, {},
                                  [&](std::uint64_t received, std::uint64_t announced) {
                                    last = received;
                                    total = announced;
                                  });
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->size(), 100'000u);
    EXPECT_EQ(got->sha256(), assets::sha256_hex(std::string(100'000, 'v')));
    auto bytes = got->bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string(100'000, 'v'));
    EXPECT_EQ(last, 100'000u);
    EXPECT_EQ(total, 100'000u);
    EXPECT_TRUE(fs::exists(got->path()));
  }
  EXPECT_TRUE(folder_is_empty());  // dropping the file removes it
}

TEST_F(DownloadTest, AnEndlessBodyEndsAtTheCap) {
  auto got = download::get_file(base() + "/endless", dir_.path(), 1'000'000, {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, download::Error::Kind::Read);
  EXPECT_EQ(got.error().text, "the server sent more than expected.");
  // The transfer stopped right after the cap, not after what the server could send.
  EXPECT_LT(sent_.load(), 8'000'000u);
  EXPECT_TRUE(folder_is_empty());
}

TEST_F(DownloadTest, AFileOneByteOverTheCapIsRefused) {
  auto got = download::get_file(base() + "/file", dir_.path(), 99'999, {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "the server sent more than expected.");
  auto exact = download::get_file(base() + "/file", dir_.path(), 100'000, {}, nullptr);
  EXPECT_TRUE(exact);
}

TEST_F(DownloadTest, ARedirectToPlainHttpIsRefused) {
  auto got = download::get_file(base() + "/to-plain-http", dir_.path(), 200'000, {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, download::Error::Kind::Send);
  EXPECT_EQ(got.error().text, "the server redirected Kelo to an insecure (http) address.");
  EXPECT_TRUE(folder_is_empty());
}

TEST_F(DownloadTest, FailuresAreWordedWithoutTheHttpClientsText) {
  auto nothing = download::get_file("http://127.0.0.1:1/file", dir_.path(), 10, {}, nullptr);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text, "the server couldn't be reached.");
  auto unknown = download::get_file("http://kelo-test.invalid/file", dir_.path(), 10, {}, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "the server's name couldn't be found.");
}

}  // namespace
}  // namespace kelo
