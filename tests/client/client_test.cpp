// The server client against the fake assistant server, over real HTTP on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/api.h"
#include "client/endpoints.h"
#include "fake_server.h"

namespace kelo::api {
namespace {

// Far above any body these tests send.
constexpr std::uint64_t kLimit = 64u << 20;

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;

constexpr const char* kToken = "tok-6f1d2c-secret";
constexpr const char* kUnreachable = "Can't reach Kelo. Check your connection and try again.";

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

void expect_no_token(const ApiError& e) {
  EXPECT_EQ(e.message().find(kToken), std::string::npos) << e.message();
  EXPECT_EQ(e.log_text().find(kToken), std::string::npos) << e.log_text();
}

class ClientTest : public ::testing::Test {
 protected:
  Client client() const { return Client(server_.url(), kToken); }

  FakeServer server_;
};

TEST_F(ClientTest, ErrorAnswersBecomeTheUsersSentence) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
  };
  const std::string long_detail(400, 'x');
  const std::string huge_body = R"({"detail":")" + std::string(70 * 1024, 'y') + "\"}";
  for (const Case& c : {
           Case{"detail", 500, R"({"detail":"Busy"})", "Busy"},
           Case{"error only", 500, R"({"error":"Nope"})", "Nope"},
           Case{"detail before error", 500, R"({"detail":"Busy","error":"Nope"})", "Busy"},
           Case{"empty detail counts as absent", 500, R"({"detail":"","error":"Nope"})", "Nope"},
           Case{"blank detail alone", 500, R"({"detail":"  "})", "Kelo returned an error (500)."},
           Case{"blank error alone", 502, R"({"error":""})", "Kelo returned an error (502)."},
           Case{"list of field errors", 422, R"({"detail":[{"loc":["body","x"],"msg":"bad"}]})",
                "Kelo couldn't accept this request. Check the entered details and make sure your "
                "desktop app is up to date."},
           // Only a JSON error's own text reaches the person.
           Case{"detail a number", 500, R"({"detail":5})", "Kelo returned an error (500)."},
           Case{"plain words", 500, "  Out of coffee  \n", "Kelo returned an error (500)."},
           Case{"an HTML error page", 502, "<html><body><h1>Bad gateway</h1></body></html>",
                "Kelo returned an error (502)."},
           Case{"empty body", 503, "", "Kelo returned an error (503)."},
           Case{"control and direction characters", 500,
                "{\"detail\":\"Pay \\u202eusd 01\\u202c now\\u0007\\nplease\\u2066\"}",
                "Pay usd 01 now please"},
           Case{"a long detail is cut", 500, R"({"detail":")" + long_detail + "\"}",
                std::string(300, 'x')},
           Case{"a body too large to be an error text", 500, huge_body,
                "Kelo returned an error (500)."},
           Case{"invalid UTF-8", 500, "{\"detail\":\"bad \xff\"}", "bad \xEF\xBF\xBD"},
           Case{"404 has no meaning of its own", 404, R"({"detail":"No such thing."})",
                "No such thing."},
           Case{"the token echoed back", 400,
                std::string(R"({"detail":"Bad token )") + kToken + "\"}", "Bad token [token]"},
       }) {
    SCOPED_TRACE(c.name);
    server_.set("GET", "/api/conversations", Reply::text(c.body, c.status, "application/json"));
    auto r = client().get_json(endpoint::kConversations);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(std::holds_alternative<ApiError::Server>(r.error().kind));
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().status(), c.status);
    expect_no_token(r.error());
  }
}

TEST_F(ClientTest, A401EndsTheSessionWhateverItsBody) {
  server_.set("POST", endpoint::cancel_request("r1"),
              Reply::json(Json{{"detail", "Expired"}}, 401));
  auto r = client().cancel_request("r1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_session_ended());
  EXPECT_EQ(r.error().message(), "Your Kelo session has ended. Please sign in again.");

  ApiError at_sign_in = sign_in_error(r.error());
  EXPECT_EQ(at_sign_in.message(), "That email or password is incorrect.");
  EXPECT_EQ(at_sign_in.status(), 401);
  ApiError other = sign_in_error(ApiError::server("Busy", 503));
  EXPECT_EQ(other.message(), "Busy");
}

TEST_F(ClientTest, SuccessThatDoesNotDecodeIsUnreachable) {
  struct Case {
    const char* name;
    std::string body;
  };
  for (const Case& c : {Case{"not JSON", "<html>hello</html>"}, Case{"empty", ""},
                        Case{"two values", "{} {}"}, Case{"wrong record", R"({"agent_name":5})"}}) {
    SCOPED_TRACE(c.name);
    server_.set("GET", "/desktop/config", Reply::text(c.body, 200, "application/json"));
    auto r = client().user_info();
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(std::holds_alternative<ApiError::Unreachable>(r.error().kind));
    EXPECT_EQ(r.error().message(), kUnreachable);
    EXPECT_EQ(r.error().log_text().rfind("unexpected reply: ", 0), 0u) << r.error().log_text();
  }
}

// A reply past the limit is refused as it arrives, with a sentence, before it is held whole.
TEST_F(ClientTest, AJsonReplyPastTheLimitIsRefused) {
  std::string huge = R"({"agent_name":")" + std::string(api::kMaxJsonBytes, 'a') + "\"}";
  server_.set("GET", "/desktop/config", Reply::text(huge, 200, "application/json"));
  auto r = client().user_info();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kReplyTooLarge);

  // A cut reply's own text never reaches the log line: only where and what went wrong.
  server_.set("GET", "/desktop/config",
              Reply::text(R"({"agent_name":"n","token":"s3cr3t)", 200, "application/json"));
  auto cut = client().user_info();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().log_text().find("s3cr3t"), std::string::npos) << cut.error().log_text();
}

TEST_F(ClientTest, RequestsCarryTheTokenOnlyWhenThereIsOne) {
  ASSERT_TRUE(client().user_info().ok());
  auto with = server_.last("/desktop/config");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(with->header("User-Agent"), "KeloDesktop/0.2.41");
  EXPECT_EQ(with->target, "/desktop/config");

  // A base with a trailing slash, a path with a leading one: one slash between.
  auto no_token = Client(server_.url() + "/", "")
                      .post_json<TokenReply>(endpoint::kAuthToken,
                                             Json{{"email", "a@b.c"}, {"password", " pw "}});
  ASSERT_TRUE(no_token.ok());
  auto sign_in = server_.last("/auth/token");
  ASSERT_TRUE(sign_in);
  EXPECT_FALSE(sign_in->header("Authorization"));
  EXPECT_EQ(sign_in->target, "/auth/token");
  EXPECT_EQ(sign_in->header("Content-Type"), "application/json");
  EXPECT_EQ(sign_in->json(), (Json{{"email", "a@b.c"}, {"password", " pw "}}));
}

TEST_F(ClientTest, NamedCallsSendWhatTheServerExpects) {
  Client c = client();
  ASSERT_TRUE(c.cancel_request("0f8fad5b-d9cb-469f-a165-70867728950e").ok());
  auto cancel = server_.last("/chat/requests/0f8fad5b-d9cb-469f-a165-70867728950e/cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->body, "{}");

  auto regenerated = c.regenerate("c1", "r1");
  ASSERT_TRUE(regenerated.ok()) << regenerated.error().log_text();
  EXPECT_EQ(server_.last("/chat/regenerate")->json(), (Json{{"message", "Rewrite the latest reply"},
                                                            {"conversation_id", "c1"},
                                                            {"request_id", "r1"}}));

  auto speech = c.speak("Hello");
  ASSERT_TRUE(speech.ok());
  EXPECT_EQ(speech->substr(0, 4), "RIFF");
  EXPECT_EQ(server_.last("/voice/speak")->json(), (Json{{"text", "Hello"}}));

  auto info = c.user_info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->agent_name, "Kelo");

  auto tasks = c.next_tasks("k/1");
  ASSERT_TRUE(tasks.ok());
  EXPECT_TRUE(tasks->tasks.empty());
  EXPECT_EQ(server_.last("/desktop/tasks")->target, "/desktop/tasks?device_key=k%2F1&wait=20");
}

TEST_F(ClientTest, OutsideIdsCannotReachAnotherEndpoint) {
  server_.clear_received();
  // Whatever the server makes of the odd id (this one answers 404), it went to one place.
  (void)client().cancel_request("../../auth/token?x=1#");
  auto all = server_.received();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].target, "/chat/requests/..%2F..%2Fauth%2Ftoken%3Fx%3D1%23/cancel");
  EXPECT_TRUE(server_.received("/auth/token").empty());
}

TEST_F(ClientTest, RedirectsAreNotFollowed) {
  FakeServer elsewhere;
  server_.set("GET", "/desktop/config", [&](const testing::Received&) {
    Reply r = Reply::text("", 302);
    r.headers.emplace_back("Location", elsewhere.url() + "/desktop/config");
    return r;
  });
  server_.set("POST", "/auth/token", [&](const testing::Received&) {
    Reply r = Reply::text("", 307);
    r.headers.emplace_back("Location", elsewhere.url() + "/auth/token");
    return r;
  });
  auto info = client().user_info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), kUnreachable);
  auto token =
      Client(server_.url(), "")
          .post_json<TokenReply>(endpoint::kAuthToken, Json{{"email", "a"}, {"password", "pw"}});
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(elsewhere.received().empty());
}

TEST_F(ClientTest, TimeLimitsCoverTheWholeExchange) {
  Client c = client();
  TimeLimits limits;
  limits.ordinary = 300ms;
  limits.transfer = 300ms;
  c.set_time_limits(limits);

  struct Case {
    const char* name;
    Reply reply;
  };
  Reply late = Reply::json(Json{{"agent_name", "x"}});
  late.delay = 5s;
  Reply dribbling;
  dribbling.pieces = {"{\"agent_name\":"};
  dribbling.end = Reply::End::Trickle;
  dribbling.trickle = " ";
  dribbling.gap = 20ms;
  for (const Case& tc : {Case{"no answer", late}, Case{"a body that never ends", dribbling}}) {
    SCOPED_TRACE(tc.name);
    server_.set("GET", "/desktop/config", tc.reply);
    auto start = std::chrono::steady_clock::now();
    auto r = c.user_info();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kUnreachable);
    EXPECT_LT(since(start), 3s);
    expect_no_token(r.error());
  }
}

TEST_F(ClientTest, GetBytesKeepsToItsLimitWholeOrInPieces) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  };
  Reply pieces10;
  pieces10.content_type = "application/octet-stream";
  pieces10.pieces = {"12345", "67890"};
  Reply pieces11 = pieces10;
  pieces11.pieces = {"123456", "78901"};
  Reply many11 = pieces10;
  many11.pieces = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "1"};
  for (const Case& c : {
           Case{"10 bytes whole", Reply::bytes("1234567890"), true},
           Case{"11 bytes whole", Reply::bytes("12345678901"), false},
           Case{"10 bytes in pieces", pieces10, true},
           Case{"11 bytes in pieces", pieces11, false},
           Case{"11 bytes one by one", many11, false},
           Case{"nothing", Reply::bytes(""), true},
       }) {
    SCOPED_TRACE(c.name);
    server_.set("GET", "/appearance/icon", c.reply);
    auto r = client().get_bytes(endpoint::appearance_icon("v1"), 10);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "This file is larger than Kelo allows.");
      EXPECT_EQ(r.error().status(), 413);
    }
  }
}

TEST_F(ClientTest, SpeechRepliesAreCappedToo) {
  server_.set("POST", "/voice/speak",
              Reply::bytes(std::string(kMaxSpeechBytes + 1, 'a'), "audio/mpeg"));
  server_.set("POST", "/voice/preview",
              Reply::bytes(std::string(kMaxSpeechBytes + 1, 'a'), "audio/mpeg"));
  for (auto r : {client().speak("Hi"), client().voice_preview(Json{{"tts_voice", "alloy"}})}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "This file is larger than Kelo allows.");
    EXPECT_EQ(r.error().status(), 413);
  }
  EXPECT_EQ(server_.last("/voice/preview")->json(), (Json{{"tts_voice", "alloy"}}));
}

TEST_F(ClientTest, VoiceTurnSendsItsPartsInOrder) {
  struct Case {
    std::optional<std::string> conversation;
    bool speak;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{std::nullopt, true, {"audio", "request_id", "speak"}},
                        Case{"c-7", false, {"audio", "request_id", "speak", "conversation_id"}}}) {
    SCOPED_TRACE(c.names.size());
    auto turn = client().voice_turn(std::string("RIFF\0\1wav", 9), "r-1", c.speak, c.conversation);
    ASSERT_TRUE(turn.ok()) << turn.error().log_text();
    auto sent = server_.last("/voice/turn");
    ASSERT_TRUE(sent);
    std::vector<std::string> names;
    for (const auto& p : sent->parts) names.push_back(p.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(sent->parts[0].filename, "utterance.wav");
    EXPECT_EQ(sent->parts[0].content_type, "audio/wav");
    EXPECT_EQ(sent->parts[0].data, std::string("RIFF\0\1wav", 9));
    EXPECT_EQ(sent->parts[1].data, "r-1");
    EXPECT_EQ(sent->parts[2].data, c.speak ? "true" : "false");
    if (c.conversation) {
      EXPECT_EQ(sent->parts[3].data, *c.conversation);
    }
    EXPECT_EQ(turn->audio_b64.has_value(), c.speak);
  }
}

TEST_F(ClientTest, AnUnreachableServerSaysSo) {
  int port = 0;
  {
    FakeServer gone;
    port = gone.port();
  }
  auto r = Client(fmt::format("http://127.0.0.1:{}", port), kToken).user_info();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kUnreachable);
  EXPECT_FALSE(r.error().log_text().empty());
  expect_no_token(r.error());
  auto bad = Client("not a url at all", kToken).user_info();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), kUnreachable);
}

TEST_F(ClientTest, TheBodyIsHandedOnAsItArrivesAndBrokenBodiesFail) {
  // The server sends its second piece only once the client has seen the first (or after 5 s,
  // which fails the test): a client that waited for the whole body would never see it early.
  std::promise<void> seen_first;
  auto seen = seen_first.get_future().share();
  std::atomic<bool> early{false};
  Reply r;
  r.content_type = "text/event-stream";
  r.next = [step = 0, seen, &early]() mutable -> std::optional<std::string> {
    ++step;
    if (step == 1) return std::string("data: {\"type\":\"text\"}\n\n");
    if (step == 2) {
      early = seen.wait_for(5s) == std::future_status::ready;
      return std::string("data: {\"type\":\"done\",\"reply\":\"x\"}\n\n");
    }
    return std::nullopt;
  };
  server_.set("POST", "/chat/stream", r);
  auto response = check_response(
      client().req(Method::Post, endpoint::kChatStream, 5s).json(Json::object()).send());
  ASSERT_TRUE(response.ok());
  std::string body;
  bool told = false;
  auto read = response->read(kLimit, [&](std::string_view piece) {
    body.append(piece);
    if (!told) {
      told = true;
      seen_first.set_value();
    }
    return true;
  });
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(early);
  EXPECT_EQ(body, "data: {\"type\":\"text\"}\n\ndata: {\"type\":\"done\",\"reply\":\"x\"}\n\n");

  // Cut off, chunked or with a length: a reading failure, not a short success.
  Reply cut = Reply::events({Json{{"type", "text"}}});
  cut.end = Reply::End::Cut;
  Reply short_whole = Reply::json(Json{{"agent_name", "abcdefghij"}});
  short_whole.end = Reply::End::Cut;
  short_whole.cut_after = 5;
  for (const Reply& broken : {cut, short_whole}) {
    server_.set("GET", "/desktop/config", broken);
    auto info = client().user_info();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), kUnreachable);
  }
}

TEST_F(ClientTest, ReadingCanStopEarly) {
  Reply endless = Reply::events({Json{{"type", "status"}}});
  endless.end = Reply::End::Trickle;
  endless.gap = 10ms;
  server_.set("POST", "/chat/stream", endless);
  {
    auto response = check_response(
        client().req(Method::Post, endpoint::kChatStream, 5s).json(Json::object()).send());
    ASSERT_TRUE(response.ok());
    int pieces = 0;
    auto read = response->read(kLimit, [&](std::string_view) { return ++pieces < 3; });
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(pieces, 3);
    // Nothing more is handed on once the reader has stopped.
    EXPECT_TRUE(response->read(kLimit, [&](std::string_view) { return ++pieces > 0; }).ok());
    EXPECT_EQ(pieces, 3);
  }
  EXPECT_TRUE(server_.wait_for_disconnects(1, 5s));
}

// ---- abandoning ----------------------------------------------------------------------------

class AbandonTest : public ClientTest {
 protected:
  void SetUp() override {
    Reply slow = Reply::events({Json{{"type", "status"}, {"text", "Thinking"}}});
    slow.end = Reply::End::Trickle;
    slow.gap = 10ms;
    server_.set("POST", "/chat/stream", slow);
    Reply late = Reply::json(Json::object());
    late.delay = 10s;
    server_.set("POST", "/chat/regenerate", late);
  }

  // Reads a slow stream on another thread; returns when the first piece has arrived.
  std::future<ApiResult<std::monostate>> read_slow_stream(Client c) {
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    auto result =
        std::async(std::launch::async, [c = std::move(c), started]() -> ApiResult<std::monostate> {
          auto response = check_response(
              c.req(Method::Post, endpoint::kChatStream, 60s).json(Json::object()).send());
          if (!response) {
            started->set_value();
            return unexpected(std::move(response).error());
          }
          bool first = true;
          return response->read(kLimit, [&](std::string_view) {
            if (std::exchange(first, false)) started->set_value();
            return true;
          });
        });
    EXPECT_EQ(ready.wait_for(5s), std::future_status::ready);
    return result;
  }
};

void expect_stopped(const ApiResult<std::monostate>& r) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Reply stopped.");
  EXPECT_EQ(r.error().status(), 409);
}

TEST_F(AbandonTest, AnAbortStopsAStreamPromptlyAndClosesTheConnection) {
  auto abort = std::make_shared<Abort>();
  Client c = client();
  c.abandon_on(abort);
  auto result = read_slow_stream(std::move(c));
  auto start = std::chrono::steady_clock::now();
  abort->abort();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(since(start), 750ms);
  expect_stopped(result.get());
  EXPECT_TRUE(server_.wait_for_disconnects(1, 5s));
}

TEST_F(AbandonTest, AReplacedRequestStopsAtTheNextSlice) {
  std::atomic<bool> wanted{true};
  Client c = client();
  c.abandon_unless([&] { return wanted.load(); });
  auto result = read_slow_stream(std::move(c));
  auto start = std::chrono::steady_clock::now();
  wanted = false;
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(since(start), 750ms);
  expect_stopped(result.get());
  EXPECT_TRUE(server_.wait_for_disconnects(1, 5s));
}

TEST_F(AbandonTest, AnAbortAlsoStopsAWaitForTheAnswer) {
  auto abort = std::make_shared<Abort>();
  Client c = client();
  c.abandon_on(abort);
  auto result = std::async(std::launch::async, [&c] { return c.regenerate("c1", "r1"); });
  ASSERT_TRUE(server_.wait_for("/chat/regenerate", 1, 5s));
  auto start = std::chrono::steady_clock::now();
  abort->abort();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(since(start), 750ms);
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Reply stopped.");

  // Once aborted, nothing more is sent.
  server_.clear_received();
  EXPECT_FALSE(c.user_info().ok());
  EXPECT_TRUE(server_.received().empty());
}

}  // namespace
}  // namespace kelo::api
