#include "shell/links.h"

#include <gtest/gtest.h>

#include "state/logfile.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace kelo {
namespace {

using testing::FakePlatform;
using testing::TempDir;

std::vector<std::string> opened(FakePlatform& app) {
  std::vector<std::string> out;
  for (const auto& c : app.calls())
    if (c.rfind("open_url ", 0) == 0) out.push_back(c.substr(9));
  return out;
}

TEST(Links, AWebLinkIsOpenedNormalised) {
  TempDir dir;
  FakePlatform app(dir.path());
  ASSERT_TRUE(links::open_url(app, "  https://Example.COM/a b  "));
  EXPECT_EQ(opened(app), std::vector<std::string>{"https://example.com/a%20b"});
}

TEST(Links, WhatIsNotAWebLinkStartsNothing) {
  TempDir dir;
  FakePlatform app(dir.path());
  for (const char* text : {"file:///etc/passwd", "javascript:alert(1)", "example.com", ""}) {
    SCOPED_TRACE(text);
    auto r = links::open_url(app, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence, "That isn't a web address (http:// or https://).");
  }
  EXPECT_TRUE(opened(app).empty());
}

TEST(Links, ABrowserThatCannotStartShowsTheAddressAndLogsOnce) {
  TempDir dir;
  FakePlatform app(dir.path());
  logfile::init(dir.path(), nullptr, Clock::system());
  app.open_url_failure = "no default browser";
  auto r = links::open_url(app, "https://kelo.example/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, "Couldn't open your browser. The link is https://kelo.example/x");

  auto s = links::open_signup(app, "kelo.example/");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sentence,
            "Couldn't open your browser. Go to https://kelo.example/signup to create an account.");
  std::string log = testing::read_file(dir / "kelo.log");
  const std::string line = "WARN  kelo_desktop_lib: open browser: no default browser\n";
  auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  auto second = log.find(line, first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.find(line, second + 1), std::string::npos) << "one line per failure: " << log;
}

TEST(Links, SignUpOpensTheServersPage) {
  TempDir dir;
  FakePlatform app(dir.path());
  struct Case {
    const char* typed;
    const char* opened;
  };
  for (const Case& c : {Case{"", "https://kelo.voruvudezivev.com/signup"},
                        Case{"kelo.example/", "https://kelo.example/signup"},
                        Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080/signup"}}) {
    SCOPED_TRACE(c.typed);
    app.clear_records();
    auto r = links::open_signup(app, c.typed);
    ASSERT_TRUE(r) << r.error().sentence;
    EXPECT_EQ(*r, c.opened);
    EXPECT_EQ(opened(app), std::vector<std::string>{c.opened});
  }
  auto r = links::open_signup(app, "http://kelo.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence,
            "Use an https:// address — plain http would send your password unencrypted.");
}

}  // namespace
}  // namespace kelo
