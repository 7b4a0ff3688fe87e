// What a person waits for while a reply streams in: from the moment the server writes an event
// to the moment its "chat-progress" emit reaches the platform (the real chat command: request
// slot, stream reader, progress callback), p50 and p99 per event, against a plain libcurl
// transfer of the same stream in the same run (server write to curl's write callback). Then the
// stream reader alone on one large event in 16 KiB chunks, to show that its cost per byte does
// not grow with the event's size. Not a test: nothing is asserted.
//
//   chat_latency_bench [events] [gap-us]

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/chat_stream.h"
#include "conversations/conversations.h"
#include "fake_server.h"
#include "fake_subsystems.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "util/clock.h"
#include "util/runtime.h"

namespace {

using Steady = std::chrono::steady_clock;
using kelo::Json;
using kelo::Status;
using kelo::testing::FakeServer;
using kelo::testing::Reply;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

// The server's write time carried in each event ("t", steady-clock nanoseconds).
std::int64_t written_at(std::string_view text) {
  auto at = text.find("\"t\":");
  if (at == std::string_view::npos) return 0;
  return std::strtoll(std::string(text.substr(at + 4, 24)).c_str(), nullptr, 10);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The platform as the chat command sees it: only emit does anything, and it notes when each
// "chat-progress" arrived.
class BenchPlatform final : public kelo::platform::App {
 public:
  // Nothing starts a loop here: the hooks are never called.
  void on_ready(std::function<Status()>) override {}
  void set_command_handler(std::function<bool(kelo::platform::Invocation)>) override {}
  void on_window_event(std::function<void(kelo::platform::WindowEvent&)>) override {}
  void on_second_instance(std::function<void()>) override {}
  std::vector<std::string> args() override { return {}; }
  std::vector<kelo::platform::WindowDefinition> window_definitions() override { return {}; }
  Status create_window(std::string_view, bool) override { return kelo::ok_status(); }
  std::optional<kelo::platform::Image> default_window_icon() override { return std::nullopt; }
  Status create_tray(kelo::platform::TrayDescription) override { return kelo::ok_status(); }
  kelo::Runtime& runtime() override { return runtime_; }
  kelo::Clock& clock() override { return kelo::Clock::system(); }
  void run_on_main(std::function<void()> fn) override { fn(); }
  Status emit(std::string_view event, const Json& payload) override {
    std::int64_t arrived = now_ns();
    if (event != "chat-progress") return kelo::ok_status();
    const Json& e = payload["event"];
    if (e.contains("t"))
      latencies.push_back(static_cast<double>(arrived - e["t"].get<std::int64_t>()) / 1000.0);
    return kelo::ok_status();
  }
  Status emit_to(std::string_view, std::string_view e, const Json& p) override {
    return emit(e, p);
  }
  bool has_window(std::string_view) override { return false; }
  Status show_window(std::string_view) override { return kelo::ok_status(); }
  Status hide_window(std::string_view) override { return kelo::ok_status(); }
  Status focus_window(std::string_view) override { return kelo::ok_status(); }
  Status unminimize_window(std::string_view) override { return kelo::ok_status(); }
  Status destroy_window(std::string_view) override { return kelo::ok_status(); }
  kelo::Result<kelo::platform::Size> window_outer_size(std::string_view) override {
    return kelo::platform::Size{};
  }
  Status move_window(std::string_view, int, int) override { return kelo::ok_status(); }
  Status set_window_icon(std::string_view, const std::optional<std::string>&) override {
    return kelo::ok_status();
  }
  std::optional<kelo::platform::Monitor> primary_monitor() override { return std::nullopt; }
  bool has_tray() override { return false; }
  Status set_tray_item_text(std::string_view, std::string_view) override {
    return kelo::ok_status();
  }
  Status set_tray_item_checked(std::string_view, bool) override { return kelo::ok_status(); }
  Status set_tray_icon(const std::filesystem::path&) override { return kelo::ok_status(); }
  Status set_tray_tooltip(std::string_view) override { return kelo::ok_status(); }
  Status register_shortcut(std::string_view, std::function<void()>) override {
    return kelo::ok_status();
  }
  Status unregister_shortcut(std::string_view) override { return kelo::ok_status(); }
  bool is_shortcut_registered(std::string_view) override { return false; }
  Status notify(std::string_view, std::string_view) override { return kelo::ok_status(); }
  kelo::platform::Keyring& keyring() override { std::abort(); }
  Status set_autostart(bool) override { return kelo::ok_status(); }
  kelo::Result<bool> autostart_enabled() override { return false; }
  Status open_url(std::string_view) override { return kelo::ok_status(); }
  kelo::Result<bool> ask(std::string_view, std::string_view, std::string_view,
                         std::string_view) override {
    return false;
  }
  std::optional<std::filesystem::path> data_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> log_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> home_dir() override { return std::nullopt; }
  void restart() override {}
  void exit(int) override {}

  std::vector<double> latencies;  // microseconds; written by the one chat thread

 private:
  kelo::Runtime runtime_{1, 1};
};

struct CurlSink {
  std::string buf;
  std::vector<double> latencies;
};

std::size_t on_curl_body(char* data, std::size_t size, std::size_t n, void* user) {
  std::int64_t arrived = now_ns();
  auto* sink = static_cast<CurlSink*>(user);
  sink->buf.append(data, size * n);
  std::size_t start = 0;
  for (std::size_t end; (end = sink->buf.find("\n\n", start)) != std::string::npos;
       start = end + 2) {
    std::int64_t t = written_at(std::string_view(sink->buf).substr(start, end - start));
    if (t != 0) sink->latencies.push_back(static_cast<double>(arrived - t) / 1000.0);
  }
  sink->buf.erase(0, start);
  return size * n;
}

std::vector<double> plain_curl(const std::string& url) {
  CurlSink sink;
  CURL* e = curl_easy_init();
  const std::string body = "{}";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_curl_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (CURLcode rc = curl_easy_perform(e); rc != CURLE_OK)
    std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(rc));
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return sink.latencies;
}

// One event of `bytes` in 16 KiB chunks through the stream reader: wall time per byte.
double reader_ns_per_byte(std::size_t bytes, bool* refused) {
  std::string stream = "data: \"" + std::string(bytes, 'a') + "\"\n\n";
  kelo::api::ChatEvents reader;
  auto start = Steady::now();
  *refused = false;
  std::size_t events = 0;
  for (std::size_t at = 0; at < stream.size(); at += 16 * 1024) {
    auto got = reader.feed(std::string_view(stream).substr(at, 16 * 1024));
    if (!got) {
      *refused = true;
      break;
    }
    events += got->size();
  }
  double ns = std::chrono::duration<double, std::nano>(Steady::now() - start).count();
  if (!*refused && events != 1) std::fprintf(stderr, "reader: %zu events\n", events);
  return ns / static_cast<double>(std::min<std::size_t>(stream.size(), kelo::api::kMaxStreamBytes));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t event_count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const auto gap = std::chrono::microseconds(argc > 2 ? std::atol(argv[2]) : 500);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  FakeServer server;
  // The gap between events lets each arrive on its own, as a reply being written does.
  server.set("POST", "/chat/stream", [event_count, gap](const kelo::testing::Received& req) {
    Reply r;
    r.content_type = "text/event-stream";
    auto sent = std::make_shared<std::size_t>(0);
    r.next = [event_count, gap, sent]() -> std::optional<std::string> {
      if (*sent > event_count) return std::nullopt;
      if (*sent > 0) std::this_thread::sleep_for(gap);
      if ((*sent)++ == event_count)
        return kelo::testing::event_block(Json{{"type", "done"}, {"reply", "r"}});
      return kelo::testing::event_block(
          Json{{"type", "text"}, {"delta", "word "}, {"t", now_ns()}});
    };
    (void)req;
    return r;
  });

  auto dir = std::filesystem::temp_directory_path() / ("kelo-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  BenchPlatform app;
  kelo::AppState state(app, dir / "state.json", kelo::prefs::Prefs{},
                       kelo::auth::Session{server.url(), "bench-token"},
                       kelo::testing::FakeSubsystems{}.record());

  constexpr int kRuns = 3;
  std::vector<double> curl_all, ours_all;
  for (int run = 0; run < kRuns; ++run) {
    auto plain = plain_curl(server.url() + "/chat/stream");
    curl_all.insert(curl_all.end(), plain.begin(), plain.end());
    app.latencies.clear();
    kelo::conversations::ChatMessage turn;
    turn.message = "bench";
    auto reply = kelo::conversations::chat(state, std::move(turn));
    if (!reply) std::fprintf(stderr, "chat: %s\n", reply.error().sentence.c_str());
    ours_all.insert(ours_all.end(), app.latencies.begin(), app.latencies.end());
  }
  std::printf("server writes an event -> it arrives, %zu events x %d runs, %lld us apart\n",
              event_count, kRuns, static_cast<long long>(gap.count()));
  std::printf("  %-40s p50 %8.1f us   p99 %8.1f us   (%zu events)\n", "plain curl write callback",
              percentile(curl_all, 0.5), percentile(curl_all, 0.99), curl_all.size());
  std::printf("  %-40s p50 %8.1f us   p99 %8.1f us   (%zu events)\n",
              "chat command -> chat-progress emit", percentile(ours_all, 0.5),
              percentile(ours_all, 0.99), ours_all.size());
  std::printf("  %-40s p50 %8.2f      p99 %8.2f\n", "ratio, chat command / plain curl",
              percentile(ours_all, 0.5) / percentile(curl_all, 0.5),
              percentile(ours_all, 0.99) / percentile(curl_all, 0.99));

  std::printf("stream reader, one event in 16 KiB chunks\n");
  for (std::size_t mb : {1, 2, 4, 7, 10}) {
    bool refused = false;
    std::size_t bytes = mb == 7 ? 7'900'000 : mb * 1'000'000;
    double per_byte = reader_ns_per_byte(bytes, &refused);
    std::printf("  %5.1f MB event: %6.2f ns/byte%s\n", static_cast<double>(bytes) / 1e6, per_byte,
                refused ? "  (refused at the 8,000,000-byte limit, as it must be)" : "");
  }
  std::filesystem::remove_all(dir);
  curl_global_cleanup();
  return 0;
}
