// The fake-server program as a person uses it: started, it prints its address, signs anybody
// in and streams a chat reply; SIGTERM stops it cleanly.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/api.h"
#include "client/endpoints.h"

extern char** environ;

namespace kelo::api {
namespace {

using namespace std::chrono_literals;

TEST(FakeServerTool, PrintsItsAddressAndAnswersSignInAndChat) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char quiet[] = "--quiet";
  std::string program = KELO_FAKE_SERVER_BIN;
  char* argv[] = {program.data(), quiet, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  FILE* from_server = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, from_server), nullptr);
  std::string address(line);
  while (!address.empty() && address.back() == '\n') address.pop_back();
  EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;

  auto token = Client(address, "")
                   .post_json<TokenReply>(endpoint::kAuthToken,
                                          Json{{"email", "me@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(token.ok()) << token.error().log_text();
  EXPECT_FALSE(token->token.empty());

  Client client(address, token->token);
  auto response = check_response(
      client.req(Method::Post, endpoint::kChatStream, 10s)
          .json(Json{{"message", "hello"}, {"conversation_id", nullptr}, {"request_id", "r1"}})
          .send());
  ASSERT_TRUE(response.ok()) << response.error().log_text();
  auto body = response->read_limited(1 << 20);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find("data: {\"type\":\"conversation\""), std::string::npos) << *body;
  EXPECT_NE(body->find("data: {\"type\":\"done\",\"reply\":\"You said: hello\""), std::string::npos)
      << *body;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::fclose(from_server);
}

}  // namespace
}  // namespace kelo::api
