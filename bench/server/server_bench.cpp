// Overhead of the server client on loopback, against the fake assistant server, compared with a
// plain libcurl transfer of the same bytes in the same run:
//   - a streamed reply: per event, our transport alone, and our transport with the event split
//     out and parsed as JSON (what the chat stream does with each event before handing it on);
//   - a small JSON request round trip (POST /confirm, reply decoded as a record).
// Prints a table with medians and the ratio to plain curl. Not a test: nothing is asserted.
//
//   server_bench [events] [round-trips]

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/api.h"
#include "client/chat_stream.h"
#include "client/endpoints.h"
#include "fake_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelo::Json;
using kelo::testing::FakeServer;
using kelo::testing::Reply;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread: the client's own work, without the server's.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

std::size_t discard(char*, std::size_t size, std::size_t n, void* user) {
  *static_cast<std::size_t*>(user) += size * n;
  return size * n;
}

// Plain libcurl: one fresh easy handle per transfer, the body counted and dropped.
Timing plain_curl(const std::string& url, const std::string* post_body) {
  CURL* e = curl_easy_init();
  std::size_t bytes = 0;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (post_body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  auto start = Clock::now();
  double cpu = thread_cpu_seconds();
  CURLcode rc = curl_easy_perform(e);
  Timing t{seconds_since(start), thread_cpu_seconds() - cpu};
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK) std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(rc));
  return t;
}

// Our transport; with `parse`, each event is split out of the stream and parsed.
Timing ours_stream(const kelo::api::Client& client, bool parse, std::size_t& events) {
  using namespace kelo::api;
  auto start = Clock::now();
  double cpu = thread_cpu_seconds();
  auto response =
      check_response(client.req(Method::Post, endpoint::kChatStream, std::chrono::seconds(60))
                         .json(Json::object())
                         .send());
  if (!response) {
    std::fprintf(stderr, "stream: %s\n", response.error().log_text().c_str());
    return {};
  }
  std::string buf;
  events = 0;
  auto read = response->read(kelo::api::kMaxStreamBytes, [&](std::string_view piece) {
    if (!parse) {
      events += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n')) / 2;
      return true;
    }
    buf.append(piece);
    std::size_t start_at = 0;
    for (std::size_t end; (end = buf.find("\n\n", start_at)) != std::string::npos;
         start_at = end + 2) {
      std::string_view block(buf.data() + start_at, end - start_at);
      if (block.rfind("data:", 0) == 0) {
        auto value = kelo::json::parse(block.substr(5));
        if (value) ++events;
      }
    }
    buf.erase(0, start_at);
    return true;
  });
  Timing t{seconds_since(start), thread_cpu_seconds() - cpu};
  if (!read) std::fprintf(stderr, "stream: %s\n", read.error().log_text().c_str());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t event_count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'000;
  int round_trips = argc > 2 ? std::atoi(argv[2]) : 300;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  FakeServer server;
  std::vector<Json> events;
  for (std::size_t i = 0; i < event_count; ++i)
    events.push_back(Json{{"type", "text"}, {"delta", "word "}});
  events.push_back(Json{{"type", "done"}, {"reply", "r"}, {"conversation_id", nullptr}});
  server.set("POST", "/chat/stream", Reply::events(events));
  server.set(
      "POST", "/confirm",
      Reply::json(Json{{"executed", true}, {"result", "Done."}, {"pending_action", nullptr}}));
  kelo::api::Client client(server.url(), "bench-token");
  const std::string stream_url = server.url() + "/chat/stream";
  const std::string confirm_url = server.url() + "/confirm";
  const std::string empty = "{}";
  const std::string confirm_body =
      kelo::json::dump(Json{{"action_id", "a"}, {"conversation_id", nullptr}, {"request_id", "r"}});

  constexpr int kRuns = 7;
  std::vector<double> plain_wall, plain_cpu, ours_wall, ours_cpu, parsed_wall, parsed_cpu;
  std::size_t seen = 0;
  for (int run = 0; run < kRuns; ++run) {
    Timing p = plain_curl(stream_url, &empty);
    Timing t = ours_stream(client, false, seen);
    Timing q = ours_stream(client, true, seen);
    plain_wall.push_back(p.wall), plain_cpu.push_back(p.cpu);
    ours_wall.push_back(t.wall), ours_cpu.push_back(t.cpu);
    parsed_wall.push_back(q.wall), parsed_cpu.push_back(q.cpu);
  }
  double per_event = 1e9 / static_cast<double>(event_count + 1);

  std::vector<double> plain_rt, plain_rt_cpu, ours_rt, ours_rt_cpu;
  for (int i = 0; i < round_trips; ++i) {
    Timing p = plain_curl(confirm_url, &confirm_body);
    plain_rt.push_back(p.wall), plain_rt_cpu.push_back(p.cpu);
    auto start = Clock::now();
    double cpu = thread_cpu_seconds();
    auto reply = client.post_json<kelo::api::ConfirmReply>(
        kelo::api::endpoint::kConfirm,
        Json{{"action_id", "a"}, {"conversation_id", nullptr}, {"request_id", "r"}});
    ours_rt_cpu.push_back(thread_cpu_seconds() - cpu);
    ours_rt.push_back(seconds_since(start));
    if (!reply) std::fprintf(stderr, "confirm: %s\n", reply.error().log_text().c_str());
  }

  auto row = [](const char* name, double wall, double cpu, double base_wall, double base_cpu,
                const char* unit) {
    std::printf("  %-34s %9.1f %s wall  x%.2f   %9.1f %s client CPU  x%.2f\n", name, wall, unit,
                wall / base_wall, cpu, unit, cpu / base_cpu);
  };
  std::printf(
      "streamed reply, %zu events of one chunk each (%zu parsed in the last run), median of %d "
      "runs\n",
      event_count + 1, seen, kRuns);
  double pw = median(plain_wall) * per_event, pc = median(plain_cpu) * per_event;
  row("plain curl", pw, pc, pw, pc, "ns/event");
  row("client transport", median(ours_wall) * per_event, median(ours_cpu) * per_event, pw, pc,
      "ns/event");
  row("client transport + split + parse", median(parsed_wall) * per_event,
      median(parsed_cpu) * per_event, pw, pc, "ns/event");
  std::printf("small JSON round trip (POST /confirm, fresh connection each), median of %d\n",
              round_trips);
  double rw = median(plain_rt) * 1e6, rc = median(plain_rt_cpu) * 1e6;
  row("plain curl", rw, rc, rw, rc, "us");
  row("client post_json + record", median(ours_rt) * 1e6, median(ours_rt_cpu) * 1e6, rw, rc, "us");
  curl_global_cleanup();
  return 0;
}
