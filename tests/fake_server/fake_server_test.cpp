// The fake server's task poll as a client that gives up meets it: a held poll hands nothing to a
// request its client has abandoned, and answers 401 once the server has ended its session.

#include "fake_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Sends a task poll and closes the connection without reading the answer, as a client that
// gives up does.
void abandoned_poll(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      "GET /desktop/tasks?device_key=k&wait=20 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer gone\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  close(fd);
}

TEST(FakeServerTaskPoll, AnAbandonedPollLeavesTheTaskToTheNextOne) {
  FakeServer::Options options;
  options.poll_hold = 20s;
  FakeServer server(options);
  abandoned_poll(server.port());
  ASSERT_TRUE(server.wait_for("/desktop/tasks", 1, kPatience));

  server.offer_task(Json{{"id", "t1"}, {"kind", "system_info"}, {"reason", ""}});
  httplib::Client client(server.url());
  client.set_read_timeout(30, 0);
  auto reply = client.Get("/desktop/tasks?device_key=k&wait=20", bearer("fresh"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto body = json::parse(reply->body);
  ASSERT_TRUE(body.ok());
  ASSERT_EQ((*body)["tasks"].size(), 1u) << reply->body;
  EXPECT_EQ((*body)["tasks"][0]["id"], "t1");
}

TEST(FakeServerTaskPoll, AHeldPollAnswers401OnceItsSessionHasEnded) {
  FakeServer::Options options;
  options.poll_hold = 20s;
  FakeServer server(options);
  server.queue("POST", "/chat/stream", Reply::json(Json{{"detail", "Session expired."}}, 401));

  int held = 0;  // the held poll's status; -1 when it got no answer
  std::thread poller([&] {
    httplib::Client client(server.url());
    client.set_read_timeout(30, 0);
    auto reply = client.Get("/desktop/tasks?device_key=k&wait=20", bearer("old"));
    held = reply ? reply->status : -1;
  });
  ASSERT_TRUE(server.wait_for("/desktop/tasks", 1, kPatience));
  const auto asked = std::chrono::steady_clock::now();
  httplib::Client chat(server.url());
  auto refused = chat.Post("/chat/stream", bearer("old"), "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // Offered now, the task is not taken by the ended session's poll.
  server.offer_task(Json{{"id", "t2"}, {"kind", "system_info"}, {"reason", ""}});
  poller.join();
  EXPECT_EQ(held, 401);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kPatience);

  // A new poll of that session is refused at once; another session's gets the task.
  httplib::Client client(server.url());
  client.set_read_timeout(30, 0);
  auto again = client.Get("/desktop/tasks?device_key=k&wait=20", bearer("old"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  auto fresh = client.Get("/desktop/tasks?device_key=k&wait=20", bearer("new"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_NE(fresh->body.find("\"t2\""), std::string::npos) << fresh->body;
}

}  // namespace
}  // namespace kelo::testing
