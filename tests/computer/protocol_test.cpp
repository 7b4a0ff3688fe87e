#include "computer/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "fake_server.h"
#include "state/app_state.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"

namespace kelo::computer {
namespace {

using kelo::testing::FakeServer;
using kelo::testing::Reply;

TEST(DeviceKey, StoredKeyOfAtLeast32BytesIsKeptShorterIsReplaced) {
  kelo::testing::TempDir dir;
  prefs::Prefs prefs;
  const std::string stored(40, '/');
  prefs.device_key = stored;
  kelo::testing::FakePlatform app;
  AppState state(app, dir / "state.json", prefs, std::nullopt,
                 kelo::testing::FakeSubsystems{}.record());
  EXPECT_EQ(ensure_device_key(state), stored);

  state.update_prefs([](prefs::Prefs& p) { p.device_key = std::string(31, 'k'); });
  const std::string made = ensure_device_key(state);
  EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{64}"))) << made;
  EXPECT_EQ(state.prefs().device_key, made);
  state.flush_prefs();
  EXPECT_NE(kelo::testing::read_file(dir / "state.json").find(made), std::string::npos);
  EXPECT_EQ(ensure_device_key(state), made);
  EXPECT_NE(new_device_key(), new_device_key());
}

TEST(CheckIn, BodyTellsWhatThisComputerAllows) {
  prefs::Prefs prefs;
  prefs.computer_access = false;
  prefs.data_access = true;
  EXPECT_EQ(json::dump(device_body(prefs, "k", "host", "Debian GNU/Linux 12 (bookworm)")),
            R"({"app_version":"0.2.41","computer_access":false,"data_access":false,)"
            R"j("device_key":"k","name":"host","os_version":"Debian GNU/Linux 12 (bookworm)",)j"
            R"("platform":"linux"})");
  prefs.computer_access = true;
  EXPECT_EQ(device_body(prefs, "k", "", "")["data_access"], true);
}

TEST(CheckIn, ReplyWithoutIdIsUnreadable) {
  FakeServer server;
  api::Client client(server.url(), "tok");
  server.queue("POST", "/desktop/device", Reply::json(Json{{"name", "x"}}));
  auto missing = check_in(client, Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Can't reach Kelo. Check your connection and try again.");
  auto fine = check_in(client, device_body(prefs::Prefs(), "key", "h", "v"));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->id, "fake-device");
  EXPECT_EQ(server.last("/desktop/device")->header("Authorization"), "Bearer tok");
}

TEST(Poll, TasksAreReadOneByOne) {
  auto empty = read_tasks("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(read_tasks(R"({"tasks":[],"more":1})"));

  auto batch = read_tasks(R"({"tasks":[{"id":"a","kind":"media","args":{"action":"play_pause"}},)"
                          R"({"id":"b","kind":"read_file","reason":null},)"
                          R"({"kind":"system_info"}, 7,)"
                          R"({"id":"c","kind":"system_info","created_at":1.5}]})");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 5u);
  const auto& a = std::get<api::DeviceTask>((*batch)[0]);
  EXPECT_EQ(a.args["action"], "play_pause");
  EXPECT_EQ(a.reason, "");
  EXPECT_EQ(std::get<Unreadable>((*batch)[1]).id, "b");
  EXPECT_EQ(std::get<Unreadable>((*batch)[2]).id, std::nullopt);
  EXPECT_EQ(std::get<Unreadable>((*batch)[3]).id, std::nullopt);
  const auto& c = std::get<api::DeviceTask>((*batch)[4]);
  EXPECT_TRUE(c.args.is_null());

  for (const char* bad :
       {"[]", R"({"tasks":null})", R"({"tasks":{}})", R"({"tasks":[],"tasks":[]})", "not json"}) {
    auto failed = read_tasks(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().message(), "Can't reach Kelo. Check your connection and try again.");
  }
}

TEST(Poll, KeyIsPercentEncodedAndWaitAsked) {
  FakeServer server;
  api::Client client(server.url(), "tok");
  ASSERT_TRUE(poll(client, "a/b+c d"));
  auto got = server.last("/desktop/tasks");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->target, "/desktop/tasks?device_key=a%2Fb%2Bc%20d&wait=20");
}

TEST(Poll, AnEndlessReplyIsCutAtTheJsonCap) {
  FakeServer server;
  api::Client client(server.url(), "tok");
  std::atomic<std::size_t> sent{0};
  Reply endless = Reply::json(Json::object());
  endless.next = [&sent]() -> std::optional<std::string> {
    std::string piece = sent == 0 ? "{\"tasks\":[\"" : std::string(64 * 1024, 'a');
    sent += piece.size();
    return piece;
  };
  server.queue("GET", "/desktop/tasks", endless);
  auto polled = poll(client, "k");
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message(), "Kelo's reply was too large to read.");
  EXPECT_LT(sent, api::kMaxJsonBytes + 4 * 1024 * 1024);
}

TEST(Report, BodyByCase) {
  computer_tasks::Outcome done;
  done.ok = true;
  done.output = "hello";
  done.exit_code = 0;
  EXPECT_EQ(json::dump(report_body("k", "done", &done, std::nullopt)),
            R"({"data":null,"device_key":"k","exit_code":0,"output":"hello","status":"done"})");

  auto failed = computer_tasks::Outcome::fail("Nope.");
  EXPECT_EQ(json::dump(report_body("k", "failed", &failed, std::nullopt)),
            R"({"data":null,"device_key":"k","error":"Nope.","exit_code":null,"output":"",)"
            R"("status":"failed"})");
  EXPECT_EQ(json::dump(report_body("k", "denied", nullptr, "The approval prompt timed out.")),
            R"({"device_key":"k","error":"The approval prompt timed out.","status":"denied"})");
  EXPECT_EQ(json::dump(report_body("k", "running", nullptr, std::nullopt)),
            R"({"device_key":"k","status":"running"})");
  // An explicit error wins over the outcome's.
  EXPECT_EQ(report_body("k", "failed", &failed, "Other.")["error"], "Other.");
}

TEST(Report, ConflictCountsAsAcceptedOtherFailuresAsRejected) {
  FakeServer server;
  api::Client client(server.url(), "tok");
  // The id cannot reach another endpoint or add a query.
  EXPECT_FALSE(report(client, "k", "t 1?x#y", "running"));
  EXPECT_EQ(server.received().back().target, "/desktop/tasks/t%201%3Fx%23y");
  EXPECT_EQ(server.received().back().json(), (Json{{"device_key", "k"}, {"status", "running"}}));

  for (int status : {409, 404, 500, 401}) {
    server.queue("POST", "/desktop/tasks/t1", Reply::json(Json{{"detail", "no"}}, status));
    EXPECT_EQ(report(client, "k", "t1", "running"), status != 409) << status;
  }
  api::Client nowhere("http://127.0.0.1:1", "tok");
  EXPECT_TRUE(report(nowhere, "k", "t1", "running"));
}

}  // namespace
}  // namespace kelo::computer
