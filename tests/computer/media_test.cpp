#include "computer/media.h"

#include <gtest/gtest.h>

namespace kelo::media {
namespace {

constexpr const char* kLinkRefused = "Only Spotify item or search links can be opened.";

TEST(MediaParse, ChecksArgumentsStrictlyAndInOrder) {
  struct Case {
    const char* args;
    const char* refusal;  // nullptr: accepted
  };
  for (const Case& c : {
           Case{R"(["play_pause"])", "Media task arguments must be an object."},
           Case{"null", "Media task arguments must be an object."},
           Case{R"({})", "Missing media action."},
           Case{R"({"action": 5})", "Missing media action."},
           Case{R"({"action": "next", "uri": "spotify:search:x"})",
                "Unexpected media task arguments."},
           Case{R"({"action": "dance", "extra": 1})", "Unexpected media task arguments."},
           Case{R"({"action": "dance"})", "Unknown media action."},
           Case{R"({"action": "Next"})", "Unknown media action."},
           Case{R"({"action": "open_uri"})", kLinkRefused},
           Case{R"({"action": "open_uri", "uri": 7})", kLinkRefused},
           Case{R"({"action": "open_uri", "uri": "spotify:track:4uLU6hMCjMI75M1A2tKUQC", "x": 1})",
                "Unexpected media task arguments."},
           Case{R"({"action": "play_pause"})", nullptr},
           Case{R"({"action": "open_uri", "uri": "spotify:track:4uLU6hMCjMI75M1A2tKUQC"})",
                nullptr},
       }) {
    SCOPED_TRACE(c.args);
    auto r = parse(*json::parse(c.args));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r) << r.error().sentence;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sentence, c.refusal);
    }
  }
  auto link = parse(*json::parse(R"({"action": "open_uri", "uri": "spotify:search:daft%20punk"})"));
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, (Action{ActionKind::OpenUri, "spotify:search:daft%20punk"}));
}

TEST(MediaParse, AcceptsOnlyTwoFormsOfLink) {
  const std::string id22 = "4uLU6hMCjMI75M1A2tKUQC";
  struct Case {
    std::string link;
    bool allowed;
  };
  for (const Case& c : {
           Case{"spotify:track:" + id22, true},
           Case{"spotify:episode:" + id22, true},
           Case{"spotify:album:" + id22.substr(1), false},
           Case{"spotify:album:" + id22 + "x", false},
           Case{"spotify:track:4uLU6hMCjMI75M1A2tKU_C", false},
           Case{"spotify:song:" + id22, false},
           Case{"https://open.spotify.com/track/" + id22, false},
           Case{"spotify:track:" + id22 + "\n", false},
           Case{" spotify:track:" + id22, false},
           Case{"spotify:search:daft%20punk", true},
           Case{"spotify:search:a.b_c~d-e", true},
           Case{"spotify:search:daft punk", false},
           Case{"spotify:search:%2", false},
           Case{"spotify:search:%zz", false},
           Case{"spotify:search:", false},
           Case{"spotify:search:" + std::string(300, 'a'), true},
           Case{"spotify:search:" + std::string(299, 'a') + "%41", true},
           Case{"spotify:search:" + std::string(301, 'a'), false},
           Case{"spotify:search:caf\xC3\xA9", false},
           Case{"", false},
       }) {
    EXPECT_EQ(allowed_uri(c.link), c.allowed) << c.link;
  }
}

// Records what media control asks of the desktop and answers as told.
class FakeDesktop final : public Player, public Volume, public Launcher {
 public:
  Reply command(std::string_view method) override {
    return note("player " + std::string(method), player_reply);
  }
  Reply open_uri(std::string_view uri) override {
    return note("player OpenUri " + std::string(uri), player_reply);
  }
  Reply change_player_volume(int percent) override {
    return note(fmt::format("volume {:+}", percent), volume_reply);
  }
  Reply toggle_output_mute() override { return note("mute", volume_reply); }
  Reply launch_app() override { return note("launch", launcher_reply); }
  Reply open_link(std::string_view uri) override {
    return note("link " + std::string(uri), launcher_reply);
  }

  Desktop desktop() { return Desktop{*this, *this, *this}; }

  std::vector<std::string> calls;
  Reply player_reply = std::monostate{};
  Reply volume_reply = std::monostate{};
  Reply launcher_reply = std::monostate{};

 private:
  Reply note(std::string call, const Reply& reply) {
    calls.push_back(std::move(call));
    return reply;
  }
};

TEST(MediaExecute, CarriesOutEachAction) {
  const std::string link = "spotify:track:4uLU6hMCjMI75M1A2tKUQC";
  struct Case {
    Json args;
    std::vector<std::string> calls;
    const char* output;
  };
  for (const Case& c : {
           Case{{{"action", "play_pause"}}, {"player PlayPause"}, "Done: play/pause"},
           Case{{{"action", "next"}}, {"player Next"}, "Done: next track"},
           Case{{{"action", "previous"}}, {"player Previous"}, "Done: previous track"},
           Case{{{"action", "volume_up"}}, {"volume +10"}, "Done: volume up"},
           Case{{{"action", "volume_down"}}, {"volume -10"}, "Done: volume down"},
           Case{{{"action", "mute"}}, {"mute"}, "Done: mute"},
           Case{{{"action", "open_spotify"}}, {"launch"}, "Done: open Spotify"},
           Case{{{"action", "open_uri"}, {"uri", link}},
                {"player OpenUri " + link},
                "Done: open in Spotify"},
       }) {
    SCOPED_TRACE(json::dump(c.args));
    FakeDesktop fake;
    auto desktop = fake.desktop();
    const auto o = execute(c.args, desktop);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.error, "");
    EXPECT_FALSE(o.exit_code);
    EXPECT_FALSE(o.data);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

TEST(MediaExecute, RefusedArgumentsReachNothing) {
  FakeDesktop fake;
  auto desktop = fake.desktop();
  const auto o = execute(Json{{"action", "open_uri"}, {"uri", "file:///etc/passwd"}}, desktop);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, kLinkRefused);
  EXPECT_TRUE(fake.calls.empty());
}

TEST(MediaExecute, TellsWhyTheDesktopDidNotAnswer) {
  const Refusal unreachable{Refusal::Kind::Unreachable,
                            "Could not connect: No such file or directory"};
  const Refusal no_answer{Refusal::Kind::NoAnswer, "The name is not activatable"};
  const std::string link = "spotify:search:jazz";
  struct Case {
    const char* name;
    Json args;
    Refusal refusal;
    const char* error;
  };
  for (const Case& c : {
           Case{"no bus",
                {{"action", "next"}},
                unreachable,
                "Couldn't control Spotify: Could not connect: No such file or directory"},
           Case{"no player",
                {{"action", "play_pause"}},
                no_answer,
                "Spotify didn't respond. Is it installed and signed in?"},
           Case{"no sound server",
                {{"action", "mute"}},
                unreachable,
                "Couldn't control Spotify: Could not connect: No such file or directory"},
           Case{"no stream",
                {{"action", "volume_up"}},
                no_answer,
                "Spotify didn't respond. Is it installed and signed in?"},
           Case{"not installed",
                {{"action", "open_spotify"}},
                no_answer,
                "Couldn't open Spotify. Is it installed?"},
           Case{"launch failed",
                {{"action", "open_spotify"}},
                unreachable,
                "Couldn't open Spotify: Could not connect: No such file or directory"},
           Case{"no handler",
                {{"action", "open_uri"}, {"uri", link}},
                no_answer,
                "Couldn't open Spotify. Is it installed?"},
       }) {
    SCOPED_TRACE(c.name);
    FakeDesktop fake;
    fake.player_reply = fake.volume_reply = fake.launcher_reply = unexpected(c.refusal);
    auto desktop = fake.desktop();
    const auto o = execute(c.args, desktop);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(MediaExecute, OpensALinkThroughItsHandlerWhenThePlayerIsNotRunning) {
  const std::string link = "spotify:search:jazz";
  FakeDesktop fake;
  fake.player_reply = unexpected(Refusal{Refusal::Kind::NoAnswer, "not running"});
  auto desktop = fake.desktop();
  const auto o = execute(Json{{"action", "open_uri"}, {"uri", link}}, desktop);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"player OpenUri " + link, "link " + link}));
}

}  // namespace
}  // namespace kelo::media
