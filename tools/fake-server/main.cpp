// fake-server: the tests' fake assistant server as a program, so that a person can try the
// application end to end without a real server. It prints its address ("http://127.0.0.1:PORT")
// on the first line of standard output and serves until interrupted (Ctrl-C or SIGTERM).
//
//   fake-server [--quiet]
//
// Sign in with that address and any e-mail and password. Chat replies echo the message (one
// that mentions "action" carries an approval card), speech is a short tone, conversations are
// kept in memory until the server stops.
//
// To offer the computer a task (it shows as an approval card once computer access is on):
//
//   curl -d '{"kind":"system_info","reason":"Checking in"}' http://127.0.0.1:PORT/desktop/offer
//
// GET /desktop/offer lists the tasks not yet handed out and the reports received per task.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  kelo::testing::FakeServer::Options options;
  options.stream_gap = std::chrono::milliseconds(60);
  options.poll_hold = std::chrono::seconds(20);
  options.log_requests = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quiet") == 0) {
      options.log_requests = false;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: fake-server [--quiet]\n");
      return 0;
    } else {
      std::fprintf(stderr, "fake-server: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  kelo::testing::FakeServer server(options);
  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);
  while (g_stop == 0) {
    struct timespec t {
      0, 50'000'000
    };
    nanosleep(&t, nullptr);
  }
  return 0;
}
