#include "shell/appearance.h"

#include <gtest/gtest.h>

#include <memory>

#include "fake_server.h"
#include "state/app_state.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace kelo {
namespace {

using testing::FakePlatform;
using testing::FakeServer;
using testing::Reply;
using testing::TempDir;

class AppearanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appearance::forget_all();
    state = std::make_shared<AppState>(app, dir / "state.json", prefs::Prefs{},
                                       auth::Session{server.url(), "tok"},
                                       testing::FakeSubsystems{}.record());
  }
  void sign_out() { state->session.set(std::nullopt); }

  FakeServer server;
  TempDir dir;
  FakePlatform app{dir.path()};
  std::shared_ptr<AppState> state;
};

TEST_F(AppearanceTest, TheRecordIsAnsweredAsReceived) {
  Json record = {{"theme", {{"accent", "#ff0000"}}}, {"icon", {{"version", "v2"}}}, {"zeta", 1}};
  server.set("GET", "/appearance", Reply::json(record));
  auto got = appearance::fetch(*state);
  ASSERT_TRUE(got) << got.error().sentence;
  EXPECT_EQ(got->dump(), record.dump());
  EXPECT_EQ(server.last("/appearance")->header("Authorization"), "Bearer tok");

  sign_out();
  got = appearance::fetch(*state);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().sentence, "Sign in to Kelo first.");
}

// The windows' pages all ask as they start: one request answers the asks of a few seconds for
// the same session; later asks, and another session's, go to the server.
TEST_F(AppearanceTest, AsksTogetherShareOneRequest) {
  FakeClock clock;
  app.use_clock(clock);
  server.set("GET", "/appearance", Reply::json(Json{{"theme", {{"accent", "#00ff00"}}}}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(appearance::fetch(*state));
  EXPECT_EQ(server.received("/appearance").size(), 1u);

  state->session.set(auth::Session{server.url(), "another"});
  ASSERT_TRUE(appearance::fetch(*state));
  EXPECT_EQ(server.received("/appearance").size(), 2u) << "another session asks anew";
  EXPECT_EQ(server.last("/appearance")->header("Authorization"), "Bearer another");

  clock.advance(std::chrono::seconds(6));
  server.set("GET", "/appearance", Reply::json(Json{{"theme", {{"accent", "#0000ff"}}}}));
  auto got = appearance::fetch(*state);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["theme"]["accent"], "#0000ff");
  EXPECT_EQ(server.received("/appearance").size(), 3u);
}

TEST_F(AppearanceTest, AnIconIsFetchedOncePerVersionAndCached) {
  server.set("GET", "/appearance/icon", Reply::bytes("PNGDATA", "image/png"));
  auto icon = appearance::icon(*state, std::string("v1"));
  ASSERT_TRUE(icon) << icon.error().sentence;
  EXPECT_EQ(*icon, "PNGDATA");
  EXPECT_EQ(server.last("/appearance/icon")->target, "/appearance/icon?v=v1");
  ASSERT_TRUE(appearance::icon(*state, std::string("v1")));
  EXPECT_EQ(server.received("/appearance/icon").size(), 1u) << "the second answer is the cache's";
  ASSERT_TRUE(appearance::icon(*state, std::string("v2")));
  EXPECT_EQ(server.received("/appearance/icon").size(), 2u) << "another version is refetched";
}

TEST_F(AppearanceTest, TheMainWindowFollowsTheIcon) {
  app.add_window("main");
  ASSERT_TRUE(appearance::icon(*state, std::string("v1")));
  EXPECT_EQ(app.window_icons["main"], "icon v1");
  ASSERT_TRUE(appearance::icon(*state, std::nullopt));
  EXPECT_EQ(app.window_icons["main"], std::nullopt) << "the default icon is back";

  // Bytes that do not decode are still answered and cached; the icon stays as it was.
  ASSERT_TRUE(appearance::icon(*state, std::string("v1")));
  server.set("GET", "/appearance/icon", Reply::bytes("bad image"));
  auto bad = appearance::icon(*state, std::string("v2"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, "bad image");
  EXPECT_EQ(appearance::cached(appearance::icon_key("v2")), "bad image");
  EXPECT_EQ(app.window_icons["main"], "icon v1");

  // A failed download changes no icon.
  server.set("GET", "/appearance/icon", Reply::json(Json{{"detail", "Nope."}}, 500));
  auto failed = appearance::icon(*state, std::string("v3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sentence, "Nope.");
  EXPECT_EQ(app.window_icons["main"], "icon v1");
}

TEST_F(AppearanceTest, AMissingOrInvalidIconVersionAnswersNoBytesWithoutARequest) {
  for (std::optional<std::string> v :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(std::string(65, 'a')), std::optional<std::string>("v-1")}) {
    auto icon = appearance::icon(*state, v);
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->empty());
  }
  EXPECT_TRUE(server.received("/appearance/icon").empty());
  EXPECT_TRUE(appearance::valid_version(std::string(64, 'Z')));
}

TEST_F(AppearanceTest, IconLimitIsExact) {
  server.set("GET", "/appearance/icon", Reply::bytes(std::string(appearance::kIconLimit, 'x')));
  auto icon = appearance::icon(*state, std::string("big"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->size(), appearance::kIconLimit);
  server.set("GET", "/appearance/icon", Reply::bytes(std::string(appearance::kIconLimit + 1, 'x')));
  icon = appearance::icon(*state, std::string("bigger"));
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().sentence, "This file is larger than Kelo allows.");
}

TEST_F(AppearanceTest, CharacterNamesAreCheckedAndEncoded) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {std::string(100, 'n'), true},
      {std::string(101, 'n'), false},
      {".hidden", false},
      {"a:b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a/b", false},
      {"a\xC2\x85"
       "b",
       false},
      {"", false},
      {"body mesh.glb", true},
      {"été.png", true},
  };
  for (const Case& c : cases) EXPECT_EQ(appearance::valid_name(c.name), c.valid) << c.name;

  auto file = appearance::file(*state, "été body.glb", "v1");
  ASSERT_TRUE(file) << file.error().sentence;
  EXPECT_EQ(*file, "file été body.glb v1");
  EXPECT_EQ(server.received().back().target, "/appearance/files/%C3%A9t%C3%A9%20body.glb?v=v1");

  auto refused = appearance::file(*state, "a:b", "v1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "Invalid character file.");
  refused = appearance::file(*state, "ok.glb", "v.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "Invalid character file.");
}

TEST_F(AppearanceTest, CachedFilesOutliveTheSessionAndNeverStandInForTheIcon) {
  ASSERT_EQ(*appearance::file(*state, "icon", "v1"), "file icon v1");
  EXPECT_EQ(*appearance::icon(*state, std::string("v1")), "icon v1")
      << "a character file named \"icon\" is not the icon";

  sign_out();
  auto again = appearance::file(*state, "icon", "v1");
  ASSERT_TRUE(again) << again.error().sentence;
  EXPECT_EQ(*again, "file icon v1");
  auto missing = appearance::file(*state, "other.glb", "v1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sentence, "Sign in to Kelo first.");
}

TEST(AppearanceCache, IsEmptiedWholeBeforeItWouldPassItsLimit) {
  appearance::forget_all();
  appearance::remember("a", std::string(40u << 20, 'a'));
  appearance::remember("b", std::string(9u << 20, 'b'));
  EXPECT_FALSE(appearance::cached("a"));
  EXPECT_TRUE(appearance::cached("b"));
  EXPECT_EQ(appearance::cached_bytes(), 9u << 20);
  appearance::remember("b", std::string(1, 'c'));  // replacing counts the new length only
  EXPECT_EQ(appearance::cached_bytes(), 1u);
  appearance::forget_all();
}

TEST_F(AppearanceTest, AnEndedSessionSignsOut) {
  server.set("GET", "/appearance", Reply::json(Json{{"detail", "expired"}}, 401));
  // A task on the runtime, as the command table runs it.
  auto got = testing::off_main([&] { return appearance::fetch(*state); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().sentence, "Your Kelo session has ended. Please sign in again.");
  EXPECT_FALSE(state->session.get());
  EXPECT_EQ(app.emitted("session-expired").size(), 1u);
}

}  // namespace
}  // namespace kelo
