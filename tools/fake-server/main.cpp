// fake-server: the tests' fake assistant server as a program, so that a person can try the
// application end to end without a real server. It prints its address ("http://127.0.0.1:PORT")
// on the first line of standard output and serves until interrupted (Ctrl-C or SIGTERM).
//
//   fake-server [--quiet] [--release VERSION PACKAGE SIGNATURE]
//
// Sign in with that address and any e-mail and password. Chat replies echo the message (one
// that mentions "action" carries an approval card, one that mentions "error" fails after some
// progress, one that mentions "brief" posts a brief that the next brief pass shows), speech is
// a short tone, conversations are kept in memory until the server stops. Notice times carry
// nine fractional digits. With --release, the update store on the same address
// offers VERSION: the tar archive PACKAGE signed by the minisign signature file SIGNATURE (a
// debug build of Kelo checks that store when KELO_UPDATE_STORE names this address).
//
// With --password PW, sign-in accepts only that password ("That email or password is
// incorrect." otherwise). Lines on standard input steer a running server: "expire" makes the
// next chat message find its session expired (401), as when the server ends a session.
//
// To offer the computer a task (it shows as an approval card once computer access is on):
//
//   curl -d '{"kind":"system_info","reason":"Checking in"}' http://127.0.0.1:PORT/desktop/offer
//
// GET /desktop/offer lists the tasks not yet handed out and the reports received per task.
// GET /meetings lists the meetings recorded so far: their parts, seconds of audio, and whether
// the notes were asked for.
//
// GET /voice/heard lists the spoken turns received (each WAV's rate, length, loudest sample and
// quiet at its end, with the form's other fields), the texts asked to be read aloud and the
// voice choices asked to be previewed.
// GET /received?path=PREFIX lists the requests received on paths that begin with PREFIX,
// oldest first, each as {"method", "path", "body"} with its JSON body (what a chat message
// carried, say: /received?path=/chat/stream).
//
// POST /fake/reply steers the replies from outside: {"method", "path", "status", "json"} (or
// "text", or "base64" bytes, with "content_type") answers every request to that method and path
// until POST /fake/reset, or only the next one with "once": true. Say, the task poll refused:
//
//   curl -d '{"method":"GET","path":"/desktop/tasks","status":401,"once":true,
//             "json":{"detail":"Not signed in."}}' http://127.0.0.1:PORT/fake/reply

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "fake_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sign-in that accepts one password; the token is made here since the default script's is not
// reachable once the path has a handler.
kelo::testing::FakeServer::Handler password_check(std::string password) {
  auto next = std::make_shared<std::atomic<int>>(1);
  return [password = std::move(password), next](const kelo::testing::Received& r) {
    kelo::Json body = r.json();
    const bool right = body.is_object() && body.contains("password") &&
                       body["password"].is_string() &&
                       body["password"].get<std::string>() == password;
    if (!right)
      return kelo::testing::Reply::json(kelo::Json{{"detail", "Incorrect email or password"}}, 401);
    return kelo::testing::Reply::json(
        kelo::Json{{"token", "fake-token-checked-" + std::to_string(next->fetch_add(1))}});
  };
}

// One line of standard input.
void steer(kelo::testing::FakeServer& server, const std::string& line) {
  if (line == "expire") {
    server.queue("POST", "/chat/stream",
                 kelo::testing::Reply::json(kelo::Json{{"detail", "Session expired."}}, 401));
  } else if (!line.empty()) {
    std::fprintf(stderr, "fake-server: unknown command %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  kelo::testing::FakeServer::Options options;
  options.stream_gap = std::chrono::milliseconds(60);
  options.poll_hold = std::chrono::seconds(20);
  options.log_requests = true;
  const char* release[3] = {nullptr, nullptr, nullptr};
  const char* password = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quiet") == 0) {
      options.log_requests = false;
    } else if (std::strcmp(argv[i], "--release") == 0 && i + 3 < argc) {
      release[0] = argv[++i];
      release[1] = argv[++i];
      release[2] = argv[++i];
    } else if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
      password = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: fake-server [--quiet] [--password PW] [--release VERSION PACKAGE SIGNATURE]\n");
      return 0;
    } else {
      std::fprintf(stderr, "fake-server: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  kelo::testing::FakeServer server(options);
  if (release[0] != nullptr) {
    auto package = slurp(release[1]);
    auto signature = slurp(release[2]);
    if (!package || !signature) {
      std::fprintf(stderr, "fake-server: can't read %s or %s\n", release[1], release[2]);
      return 2;
    }
    server.publish_release(release[0], std::move(*package), std::move(*signature));
  }
  if (password != nullptr) server.set("POST", "/auth/token", password_check(password));
  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);
  bool reading = true;  // until standard input ends
  std::string pending;
  while (g_stop == 0) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (!reading || poll(&in, 1, 50) <= 0) {
      if (!reading) {
        struct timespec t {
          0, 50'000'000
        };
        nanosleep(&t, nullptr);
      }
      continue;
    }
    char buffer[256];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      reading = false;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      steer(server, pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  return 0;
}
