#include "client/chat_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/api.h"
#include "fake_server.h"

namespace kelo::api {
namespace {

using testing::FakeServer;
using testing::Reply;

// Every event of `stream` fed in the pieces given by `cuts` (offsets), or the error's message.
struct Fed {
  std::vector<Json> events;
  std::optional<ApiError> error;
};
Fed feed_all(std::string_view stream, const std::vector<std::size_t>& cuts) {
  ChatEvents reader;
  Fed out;
  std::size_t from = 0;
  auto step = [&](std::size_t to) {
    auto got = reader.feed(stream.substr(from, to - from));
    from = to;
    if (!got) {
      out.error = got.error();
      return false;
    }
    for (auto& e : *got) out.events.push_back(e);
    return true;
  };
  for (std::size_t cut : cuts)
    if (!step(cut)) return out;
  step(stream.size());
  return out;
}

TEST(ChatEvents, FramingAtEveryByteBoundaryGivesTheSameEvents) {
  const std::string stream =
      "data: {\"type\":\"status\",\"text\":\"Thinking\"}\n\n"
      ": a comment\r\nevent: text\r\ndata:{\"type\":\"text\",\"delta\":\"Hé\"}\r\n\r\n"
      "data: [1,\ndata: 2]\n\n"
      "id: 7\n\n"
      "data:    {\"type\":\"done\",\"reply\":\"ok\"}\n\n";
  const std::vector<Json> expected = {Json{{"type", "status"}, {"text", "Thinking"}},
                                      Json{{"type", "text"}, {"delta", "Hé"}}, Json::array({1, 2}),
                                      Json{{"type", "done"}, {"reply", "ok"}}};
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    SCOPED_TRACE(a);
    auto one = feed_all(stream, {a});
    ASSERT_FALSE(one.error) << one.error->log_text();
    EXPECT_EQ(one.events, expected);
  }
  // Byte by byte.
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(feed_all(stream, every).events, expected);
}

TEST(ChatEvents, ReadsOnlyExactDataLines) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Json> events;
    const char* error;  // the Unreachable detail, or null
  };
  const Case cases[] = {
      {"no space and many spaces", "data:1\n\ndata:     1\n\n", {Json(1), Json(1)}, nullptr},
      {"upper case and leading space ignored", "Data: 1\n data: 2\n\n", {}, nullptr},
      {"comment or event line only", ": hi\n\nevent: x\n\n", {}, nullptr},
      {"one bare data line", "data:\n\n", {}, nullptr},
      {"two bare data lines", "data:\ndata:\n\n", {}, "Invalid stream event"},
      {"not JSON", "data: {oops\n\n", {}, "Invalid stream event"},
      {"not UTF-8", "data: \"\xff\"\n\n", {}, "Invalid stream encoding"},
      // U+0000 is valid UTF-8: ignored in a comment, and data holding it is no JSON.
      {"NUL in a comment", std::string(": a\0b\n\ndata: 1\n\n", 16), {Json(1)}, nullptr},
      {"NUL in data", std::string("data: \"a\0\"\n\n", 12), {}, "Invalid stream event"},
      {"NUL inside a multi-byte character",
       std::string("data: \"\xc3\0\"\n\n", 12),
       {},
       "Invalid stream encoding"},
      {"earlier separator wins", "data: 1\n\ndata: 2\r\n\r\n", {Json(1), Json(2)}, nullptr},
      {"three in one chunk",
       "data: 1\n\ndata: 2\n\ndata: 3\n\n",
       {Json(1), Json(2), Json(3)},
       nullptr},
      {"error drops the chunk's earlier events",
       "data: 1\n\ndata: x\n\n",
       {},
       "Invalid stream event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatEvents reader;
    auto got = reader.feed(c.stream);
    if (c.error) {
      ASSERT_FALSE(got);
      auto* u = std::get_if<ApiError::Unreachable>(&got.error().kind);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->detail, c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.events);
    }
  }
}

TEST(ChatEvents, LimitsTheWholeReplyNotOneEvent) {
  ChatEvents reader;
  const std::string piece(1'000'000, ':');  // comment bytes: no event at all
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(reader.feed(piece));
  ASSERT_TRUE(reader.feed(std::string(999'999, ':')));
  ASSERT_TRUE(reader.feed("\n"));  // exactly 8,000,000
  auto over = reader.feed("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Reply stream is too large.");
  EXPECT_EQ(over.error().status(), 413);
}

TEST(ChatEvents, OneLargeEventInManyChunks) {
  ChatEvents reader;
  const std::string text(3'000'000, 'a');
  const std::string stream = "data: \"" + text + "\"\n\n";
  std::vector<Json> events;
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    auto got = reader.feed(std::string_view(stream).substr(at, 1000));
    ASSERT_TRUE(got);
    for (auto& e : *got) events.push_back(e);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json(text));
}

TEST(ChatEvents, ErrorEventStatusAndDetail) {
  struct Case {
    Json event;
    std::string message;
    std::uint16_t status;
  };
  const Case cases[] = {
      {Json{{"type", "error"}, {"status", 429}, {"detail", "Slow down"}}, "Slow down", 429},
      {Json{{"type", "error"}, {"status", -1}, {"detail", "x"}}, "x", 502},
      {Json{{"type", "error"}, {"status", 4.5}}, "The request could not finish.", 502},
      {Json{{"type", "error"}, {"status", "500"}}, "The request could not finish.", 502},
      {Json{{"type", "error"}, {"status", 65536 + 404}}, "The request could not finish.", 404},
      {Json{{"type", "error"}, {"detail", "  "}}, "The request could not finish.", 502},
      {Json{{"type", "error"}, {"detail", 5}}, "The request could not finish.", 502},
      // Cleaned as HTTP error texts are: no reordering, nothing invisible, 300 characters.
      {Json{{"type", "error"}, {"detail", "Pay \u202e0001$\u202c now"}}, "Pay 0001$ now", 502},
      {Json{{"type", "error"}, {"detail", "a\u200bb\u2060c\u00add\nnext"}}, "abcd next", 502},
      {Json{{"type", "error"}, {"detail", "\u200b\u200b"}}, "The request could not finish.", 502},
      {Json{{"type", "error"}, {"detail", std::string(1'000'000, 'x')}}, std::string(300, 'x'),
       502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.dump());
    ApiError e = stream_error(c.event);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.status(), c.status);
  }
}

// ---- the stream against a real server --------------------------------------------------------

class ChatStreamTest : public ::testing::Test {
 protected:
  ApiResult<ChatReply> run(std::vector<Json>* progress = nullptr) {
    Client client(server_.url(), "tok");
    return client.chat_stream("hello", std::nullopt, {}, {}, "11111111-2222-4333-8444-555555555555",
                              [&](const Json& e) {
                                if (progress) progress->push_back(e);
                              });
  }
  FakeServer server_;
};

TEST_F(ChatStreamTest, ForwardsProgressInOrderAndEndsWithTheReply) {
  std::vector<Json> progress;
  auto reply = run(&progress);
  ASSERT_TRUE(reply) << reply.error().log_text();
  EXPECT_EQ(reply->reply, "You said: hello");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress[0]["type"], "conversation");
  EXPECT_EQ(progress[1]["type"], "status");
  std::string text;
  for (auto& e : progress)
    if (e["type"] == "text") text += e["delta"].get<std::string>();
  EXPECT_EQ(text, "You said: hello");
  auto sent = server_.last("/chat/stream")->json();
  EXPECT_EQ(sent["request_id"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(sent["message"], "hello");
  EXPECT_TRUE(sent["conversation_id"].is_null());
}

TEST_F(ChatStreamTest, EndingsThatAreNotAReply) {
  struct Case {
    const char* name;
    Reply reply;
    std::string message;
    std::uint16_t status;
  };
  Reply cut = Reply::events({Json{{"type", "status"}, {"text", "…"}}});
  Reply huge;
  huge.content_type = "text/event-stream";
  huge.pieces = {std::string(4'000'000, ':'), std::string(4'000'001, ':')};
  Case cases[] = {
      {"ends early", cut, "Can't reach Kelo. Check your connection and try again.", 0},
      {"error event",
       Reply::events({Json{{"type", "error"}, {"detail", "Busy"}, {"status", 503}},
                      Json{{"type", "done"}, {"reply", "late"}}}),
       "Busy", 503},
      {"done without reply", Reply::events({Json{{"type", "done"}}}),
       "Can't reach Kelo. Check your connection and try again.", 0},
      {"too large", huge, "Reply stream is too large.", 413},
      {"401", Reply::json(Json{{"detail", "x"}}, 401),
       "Your Kelo session has ended. Please sign in again.", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.queue("POST", "/chat/stream", c.reply);
    auto reply = run();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(reply.error().status(), c.status);
  }
}

}  // namespace
}  // namespace kelo::api
