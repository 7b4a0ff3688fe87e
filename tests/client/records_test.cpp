#include "client/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelo::api {
namespace {

template <class T>
std::function<bool(std::string_view)> reads_as() {
  return [](std::string_view text) { return json::read_text<T>(text).ok(); };
}

TEST(Records, FollowTheReadingRules) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> read;
    const char* text;
    bool ok;
  };
  auto chat = reads_as<ChatReply>();
  auto notice = reads_as<Notice>();
  for (
      const Case& c : {
          Case{"reply alone", chat, R"({"reply":"hi"})", true},
          Case{"final event with its type", chat,
               R"({"type":"done","reply":"hi","conversation_id":"c"})", true},
          Case{"declared key twice", chat, R"({"reply":"a","reply":"b"})", false},
          Case{"undeclared nested value skipped", chat, R"({"reply":"a","x":{"y":[1,{"z":null}]}})",
               true},
          Case{"undeclared key twice skipped", chat, R"({"reply":"a","x":1,"x":2})", true},
          Case{"keys match case", chat, R"({"Reply":"a"})", false},
          Case{"array of three", chat, R"(["hi",null,null])", true},
          Case{"array of one lacks the conversation", chat, R"(["hi"])", false},
          Case{"array of four with a saved list", chat, R"(["hi",null,null,[]])", true},
          Case{"array of five", chat, R"(["hi",null,null,[],1])", false},
          Case{"not an object or array", chat, R"("hi")", false},
          Case{"something after the value", chat, R"({"reply":"a"} x)", false},
          Case{"white space after the value", chat, "{\"reply\":\"a\"} \n", true},
          Case{"null for text", chat, R"({"reply":null})", false},
          Case{"null pending action is none", chat, R"({"reply":"a","pending_action":null})", true},
          Case{"null summary fails the whole reply", chat,
               R"({"reply":"a","pending_action":{"action_id":"x","tool_name":"t","summary":null}})",
               false},
          Case{"pending action with defaults", chat,
               R"({"reply":"a","pending_action":{"action_id":"x","tool_name":"t"}})", true},
          Case{"lines of wrong shape", chat,
               R"({"reply":"a","pending_action":{"action_id":"x","tool_name":"t","lines":["a"]}})",
               false},
          Case{"saved without id", chat, R"({"reply":"a","saved":[{"title":"t"}]})", true},
          Case{"saved without title", chat, R"({"reply":"a","saved":[{"id":1}]})", false},
          Case{"notice without at", notice, R"({"id":"1","kind":"k","title":"t","text":"x"})",
               false},
          Case{"notice with defaults", notice,
               R"({"id":"1","kind":"k","title":"t","text":"x","at":"2024-01-01T00:00:00Z"})", true},
          Case{"impact with a fraction", notice,
               R"({"id":"1","kind":"k","title":"t","text":"x","at":"a","impact":1.5})", false},
          Case{"impact with an exponent", notice,
               R"({"id":"1","kind":"k","title":"t","text":"x","at":"a","impact":1e2})", false},
          Case{
              "impact below i64", notice,
              R"({"id":"1","kind":"k","title":"t","text":"x","at":"a","impact":-9223372036854775809})",
              false},
          Case{"list of notices, one bad", reads_as<std::vector<Notice>>(),
               R"([{"id":"1","kind":"k","title":"t","text":"x","at":"a"},{"id":"2"}])", false},
          Case{"languages with negative max", reads_as<Languages>(),
               R"({"languages":[],"options":[],"max":-1})", false},
          Case{"languages with u64 max", reads_as<Languages>(),
               R"({"languages":[],"options":[],"max":18446744073709551615})", true},
          Case{"tasks from an empty object", reads_as<TasksReply>(), "{}", true},
          Case{"task without kind fails the reply", reads_as<TasksReply>(),
               R"({"tasks":[{"id":"t"}]})", false},
          Case{"task created_at any number", reads_as<TasksReply>(),
               R"({"tasks":[{"id":"t","kind":"k","created_at":1.5e9}]})", true},
          Case{"device info needs an id", reads_as<DeviceInfo>(), R"({"name":"n"})", false},
          Case{"voice turn needs a transcript", reads_as<VoiceTurn>(), R"({"reply":"r"})", false},
          Case{"voice turn with defaults", reads_as<VoiceTurn>(),
               R"({"transcript":"t","reply":"r"})", true},
          Case{"voice turn flag null", reads_as<VoiceTurn>(),
               R"({"transcript":"t","reply":"r","sleep":null})", false},
          Case{"confirm reply array without follow-up", reads_as<ConfirmReply>(),
               R"([true,"done"])", true},
          Case{"token reply", reads_as<TokenReply>(), R"({"token":"abc"})", true},
          Case{"token not text", reads_as<TokenReply>(), R"({"token":5})", false},
          Case{"news later reply", reads_as<news_later::Reply>(), R"({"message":"ok"})", true},
          Case{"invalid UTF-8 text", chat, "{\"reply\":\"\xff\"}", false},
      }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text), c.ok);
  }
}

TEST(Records, ChatReplyKeepsItsValuesThroughAWriteAndARead) {
  auto only_reply = json::read_text<ChatReply>(R"({"reply":"hi"})");
  ASSERT_TRUE(only_reply.ok());
  EXPECT_FALSE(only_reply->conversation_id);
  EXPECT_FALSE(only_reply->pending_action);
  EXPECT_FALSE(only_reply->saved);
  EXPECT_EQ(json::write_text(*only_reply),
            R"({"reply":"hi","conversation_id":null,"pending_action":null})");

  auto empty_saved = json::read_text<ChatReply>(R"({"reply":"hi","saved":[]})");
  ASSERT_TRUE(empty_saved.ok());
  EXPECT_EQ(json::write_text(*empty_saved),
            R"({"reply":"hi","conversation_id":null,"pending_action":null,"saved":[]})");

  auto full = json::read_text<ChatReply>(
      R"({"type":"done","reply":"r","conversation_id":"c","saved":[{"title":"a"},{"id":7,"title":"b"}],)"
      R"("pending_action":{"action_id":"x","tool_name":"t","lines":[["k","v"]]}})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->conversation_id, "c");
  EXPECT_EQ(
      json::write_text(*full),
      R"({"reply":"r","conversation_id":"c","pending_action":{"action_id":"x","tool_name":"t",)"
      R"("summary":"","title":"","lines":[["k","v"]],"details":""},"saved":[{"id":null,"title":"a"},)"
      R"({"id":7,"title":"b"}]})");
}

TEST(Records, NoticeLeavesOutWhatItDoesNotHave) {
  auto notice =
      json::read_text<Notice>(R"({"id":"1","kind":"news_alert","title":"t","text":"x","at":"a"})");
  ASSERT_TRUE(notice.ok());
  EXPECT_FALSE(notice->speak);
  EXPECT_EQ(notice->impact, 0);
  EXPECT_EQ(
      json::write_text(*notice),
      R"({"id":"1","kind":"news_alert","title":"t","text":"x","at":"a","speak":false,"impact":0})");
  notice->url = "https://example.com/";
  EXPECT_EQ(json::write(*notice).at("url"), "https://example.com/");
}

TEST(Records, UserInfoComesFromTheDesktopConfig) {
  struct Case {
    const char* text;
    const char* agent;
    const char* user;
  };
  for (const Case& c : {
           Case{"{}", "Kelo", ""},
           Case{R"({"agent_name":"  Nova \t","user_name":" Ann "})", "Nova", "Ann"},
           Case{R"({"agent_name":"   ","user_name":"   "})", "Kelo", ""},
           Case{R"({"agent_name":"\u00a0Nova\u3000","user_name":null})", "Nova", ""},
           Case{R"({"agent_name":null})", "Kelo", ""},
       }) {
    SCOPED_TRACE(c.text);
    auto config = json::read_text<DesktopConfig>(c.text);
    ASSERT_TRUE(config.ok());
    UserInfo info = to_user_info(*config);
    EXPECT_EQ(info.agent_name, c.agent);
    EXPECT_EQ(info.user_name, c.user);
    EXPECT_EQ(json::write_text(info),
              fmt::format(R"({{"agent_name":"{}","user_name":"{}"}})", c.agent, c.user));
  }
}

TEST(Records, ReadOnlyRecordsWriteNothing) {
  EXPECT_EQ(json::write_text(TokenReply{"secret"}), "{}");
  EXPECT_EQ(json::write_text(Announcement{"t", "c"}), "{}");
}

}  // namespace
}  // namespace kelo::api
