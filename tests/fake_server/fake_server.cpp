#include "fake_server.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>

#include "fake_server_impl.h"

namespace kelo::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// ---- records of what arrived ----------------------------------------------------------------

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Received::param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return std::nullopt;
}

std::string bearer_token(const Received& r) {
  auto auth = r.header("Authorization");
  if (!auth || auth->rfind("Bearer ", 0) != 0) return {};
  return auth->substr(7);
}

Json Received::json() const {
  auto parsed = json::parse(body);
  return parsed ? *parsed : Json(nullptr);
}

// ---- replies --------------------------------------------------------------------------------

Reply Reply::json(const Json& value, int status) {
  Reply r;
  r.status = status;
  r.body = json::dump(value);
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::bytes(std::string body, std::string content_type) {
  Reply r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::events(const std::vector<Json>& events, std::chrono::milliseconds gap) {
  Reply r;
  r.content_type = "text/event-stream";
  r.gap = gap;
  for (const auto& e : events) r.pieces.push_back(event_block(e));
  return r;
}

std::string event_block(const Json& event) { return "data: " + json::dump(event) + "\n\n"; }

std::string tone_wav(std::chrono::milliseconds length) {
  constexpr std::uint32_t kRate = 16'000;
  auto samples = static_cast<std::uint32_t>(kRate * length.count() / 1000);
  std::string wav;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    wav += static_cast<char>(v & 0xFF);
    wav += static_cast<char>(v >> 8);
  };
  wav += "RIFF";
  u32(36 + samples * 2);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  wav += "data";
  u32(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) {
    double v = 0.2 * 32767.0 * std::sin(2.0 * 3.141592653589793 * 440.0 * i / kRate);
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return wav;
}

std::string new_uuid() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng(), b = rng();
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF,
                     b >> 48, b & 0xFFFFFFFFFFFFull);
}

std::string now_rfc3339_nanos() {
  auto now = std::chrono::system_clock::now();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(nanos / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Never a multiple of 1000: the digits past the sixth always matter.
  return fmt::format("{}.{:09d}Z", buf, (nanos % 1'000'000'000) / 1000 * 1000 + 789);
}

Json brief_now(std::string id, std::string title, std::string text, int impact) {
  return Json{{"id", std::move(id)},     {"kind", "brief"},           {"title", std::move(title)},
              {"text", std::move(text)}, {"at", now_rfc3339_nanos()}, {"speak", false},
              {"impact", impact}};
}

// ---- the server -----------------------------------------------------------------------------

bool FakeServer::Impl::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  return !changed.wait_for(lock, d, [&] { return stopping; });
}

void FakeServer::Impl::offer_task(Json task) {
  std::lock_guard lock(mutex);
  offered.push_back(std::move(task));
  changed.notify_all();
}

void FakeServer::offer_task(Json task) { impl_->offer_task(std::move(task)); }

// The kernel's table of TCP sockets says whether this server's end of the connection is still
// established; once the client has closed its end, it is not (CLOSE_WAIT, or gone after a reset).
bool FakeServer::Impl::still_connected(const Received& r) const {
  if (r.remote_port < 0) return true;
  std::ifstream table("/proc/net/tcp");
  if (!table) return true;
  std::string line;
  std::getline(table, line);  // the heading
  const std::string local = fmt::format(":{:04X}", port);
  const std::string remote = fmt::format(":{:04X}", r.remote_port);
  while (std::getline(table, line)) {
    char local_address[64] = {};
    char remote_address[64] = {};
    unsigned state = 0;
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local_address, remote_address, &state) != 3)
      continue;
    const std::string_view l(local_address), m(remote_address);
    if (l.ends_with(local) && m.ends_with(remote)) return state == 0x01;  // ESTABLISHED
  }
  return false;
}

bool FakeServer::Impl::is_stopping() const {
  std::lock_guard lock(mutex);
  return stopping;
}

void FakeServer::Impl::note_disconnect() {
  std::lock_guard lock(mutex);
  ++disconnects;
  changed.notify_all();
}

namespace {

Received record_of(const httplib::Request& req, const httplib::ContentReader* reader) {
  Received r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.remote_port = req.remote_port;
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
  if (reader == nullptr) return r;
  if (req.is_multipart_form_data()) {
    (*reader)(
        [&](const httplib::MultipartFormData& file) {
          r.parts.push_back({file.name, file.filename, file.content_type, {}});
          return true;
        },
        [&](const char* data, std::size_t n) {
          if (!r.parts.empty()) r.parts.back().data.append(data, n);
          return true;
        });
  } else {
    (*reader)([&](const char* data, std::size_t n) {
      r.body.append(data, n);
      return true;
    });
  }
  return r;
}

}  // namespace

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>(options)) {
  Impl& s = *impl_;
  s.notices.push_back(brief_now("welcome", "Welcome",
                                "This is the fake Kelo server. Everything here is made up.", 0));
  s.voice_settings = Json{{"tts_provider", "openai"},
                          {"tts_voice", "alloy"},
                          {"eleven_voice", nullptr},
                          {"tts_model", nullptr}};

  auto handle = [&s](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) {
    Received r = record_of(req, reader);
    if (s.options.log_requests) std::fprintf(stderr, "%s %s\n", r.method.c_str(), r.target.c_str());

    Reply reply;
    {
      std::unique_lock lock(s.mutex);
      s.received.push_back(r);
      s.changed.notify_all();
      auto key = std::make_pair(r.method, r.path);
      auto q = s.queued.find(key);
      if (q != s.queued.end() && !q->second.empty()) {
        reply = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto h = s.handlers.find(key); h != s.handlers.end()) {
        Handler handler = h->second;
        lock.unlock();
        reply = handler(r);
      } else {
        lock.unlock();
        reply = s.default_reply(r);
      }
    }
    // A 401 ends the session of the token it refused, as a real server's refusal does.
    if (reply.status == 401) {
      if (std::string token = bearer_token(r); !token.empty()) {
        std::lock_guard lock(s.mutex);
        s.ended_tokens.insert(std::move(token));
        s.changed.notify_all();
      }
    }

    if (reply.delay.count() > 0 && !s.sleep(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);

    bool streamed = !reply.pieces.empty() || reply.next || reply.end == Reply::End::Trickle ||
                    (reply.end == Reply::End::Cut);
    if (!streamed) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    if (reply.end == Reply::End::Cut && reply.pieces.empty() && !reply.next) {
      // A whole body announced with its length, then cut short.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      std::size_t keep = std::min(reply.cut_after, body->size());
      res.set_content_provider(
          body->size(), reply.content_type,
          [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < keep) sink.write(body->data() + offset, keep - offset);
            return false;
          });
      return;
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    res.set_chunked_content_provider(
        shared->content_type, [&s, shared](std::size_t, httplib::DataSink& sink) {
          Reply& rp = *shared;
          std::size_t index = 0;
          bool first = true;
          for (;;) {
            std::optional<std::string> piece;
            if (rp.next) {
              piece = rp.next();
            } else if (index < rp.pieces.size()) {
              piece = rp.pieces[index++];
            }
            if (!piece) break;
            if (!first && rp.gap.count() > 0 && !s.sleep(rp.gap)) return false;
            first = false;
            if (!sink.write(piece->data(), piece->size())) {
              s.note_disconnect();
              return false;
            }
          }
          switch (rp.end) {
            case Reply::End::Complete:
              sink.done();
              return true;
            case Reply::End::Cut:
              return false;
            case Reply::End::Trickle:
              for (;;) {
                if (!s.sleep(std::max(rp.gap, std::chrono::milliseconds(5)))) return false;
                if (!sink.write(rp.trickle.data(), rp.trickle.size())) {
                  s.note_disconnect();
                  return false;
                }
              }
          }
          return false;
        });
  };

  s.http.Get(".*", [handle](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, nullptr);
  });
  s.http.Post(".*", [handle](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { handle(req, res, &reader); });
  s.http.set_keep_alive_timeout(1);
  s.port = s.http.bind_to_any_port("127.0.0.1");
  s.thread = std::thread([&s] { s.http.listen_after_bind(); });
  while (!s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
int FakeServer::port() const { return impl_->port; }

void FakeServer::publish_release(std::string version, std::string package, std::string signature) {
  std::lock_guard lock(impl_->mutex);
  impl_->release = Impl::Release{std::move(version), std::move(package), std::move(signature)};
}

void FakeServer::set(std::string method, std::string path, Reply reply) {
  set(std::move(method), std::move(path),
      [reply = std::move(reply)](const Received&) { return reply; });
}

void FakeServer::set(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::queue(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeServer::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers.clear();
  impl_->queued.clear();
}

std::vector<Received> FakeServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<Received> FakeServer::received(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Received> out;
  for (const auto& r : impl_->received)
    if (r.path == path) out.push_back(r);
  return out;
}

std::optional<Received> FakeServer::last(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  for (auto it = impl_->received.rbegin(); it != impl_->received.rend(); ++it)
    if (it->path == path) return *it;
  return std::nullopt;
}

bool FakeServer::wait_for(std::string_view path, std::size_t count,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->received)
      if (r.path == path) ++n;
    return n >= count;
  });
}

void FakeServer::clear_received() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

int FakeServer::disconnects() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->disconnects;
}

bool FakeServer::wait_for_disconnects(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->disconnects >= count; });
}

}  // namespace kelo::testing
