#include "shell/appearance.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "client/endpoints.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "util/clock.h"

namespace kelo::appearance {

namespace {

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> entries;
  std::size_t total = 0;
};

Cache& cache() {
  static Cache* c = new Cache();  // lives for the process; tasks may outlive static destruction
  return *c;
}

// Every window's page asks for the record as it starts, and the main window again as it shows
// its view: asks that come together wait for one request, whose record answers the same session
// for a second. No longer: the page asks again when the person comes back to it, and a change
// made on the web meanwhile must show.
constexpr auto kRecordReuse = std::chrono::seconds(1);

struct RecentRecord {
  std::mutex mutex;
  std::optional<auth::Session> session;
  Clock::Instant at;
  Json record;
};

RecentRecord& recent_record() {
  static RecentRecord* r = new RecentRecord();  // lives for the process, as the cache
  return *r;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The code points of a UTF-8 text; bytes that do not decode count as themselves.
template <class Fn>
bool all_code_points(std::string_view text, Fn&& ok) {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = b;
    std::size_t len = 1;
    if (b >= 0xC0 && b < 0xE0 && i + 1 < text.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0) {
      len = 3;
    } else if (b >= 0xF0) {
      len = 4;
    }
    if (!ok(cp)) return false;
    i += len;
  }
  return true;
}

// A download through the signed-in client; a server error becomes the user's sentence.
Result<std::string> download(AppState& state, const std::string& path, std::size_t limit) {
  auto client = state.client();
  if (!client) return unexpected(std::move(client).error());
  auto bytes = client->get_bytes(path, limit);
  if (!bytes) return fail(kelo::fail(state, bytes.error()));
  return std::move(bytes).value();
}

}  // namespace

bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  for (char c : version)
    if (!is_ascii_alnum(static_cast<unsigned char>(c))) return false;
  return true;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '.') return false;
  return all_code_points(name, [](std::uint32_t cp) {
    if (cp <= 31 || (cp >= 127 && cp <= 159)) return false;
    switch (cp) {
      case '/':
      case '\\':
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        return true;
    }
  });
}

std::string icon_key(std::string_view version) { return fmt::format("icon/{}", version); }
std::string file_key(std::string_view version, std::string_view name) {
  return fmt::format("file/{}/{}", version, name);
}

void remember(const std::string& key, std::string bytes) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.total + bytes.size() > kCacheLimit) {
    c.entries.clear();
    c.total = 0;
  }
  auto [it, inserted] = c.entries.try_emplace(key);
  if (!inserted) c.total -= it->second.size();
  c.total += bytes.size();
  it->second = std::move(bytes);
}

std::optional<std::string> cached(const std::string& key) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  return it->second;
}

std::size_t cached_bytes() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.total;
}

void forget_all() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
  c.total = 0;
  std::lock_guard record_lock(recent_record().mutex);
  recent_record().session.reset();
}

Result<Json> fetch(AppState& state) {
  platform::App& app = state.app();
  auto client = state.client();
  if (!client) return unexpected(std::move(client).error());
  auto session = state.session.get();
  RecentRecord& recent = recent_record();
  std::lock_guard lock(recent.mutex);
  if (recent.session && recent.session == session && app.clock().now() - recent.at < kRecordReuse)
    return recent.record;
  auto record = client->get_json(api::endpoint::kAppearance);
  if (!record) return fail(kelo::fail(state, record.error()));
  recent.session = session;
  recent.at = app.clock().now();
  recent.record = *record;
  return std::move(record).value();
}

Result<std::string> icon(AppState& state, const std::optional<std::string>& version) {
  platform::App& app = state.app();
  const bool has_main = app.has_window("main");
  if (!version || !valid_version(*version)) {
    if (has_main) (void)app.set_window_icon("main", std::nullopt);
    return std::string();
  }
  const std::string key = icon_key(*version);
  auto bytes = [&]() -> Result<std::string> {
    if (auto hit = cached(key)) return std::move(*hit);
    auto fetched = download(state, api::endpoint::appearance_icon(*version), kIconLimit);
    if (fetched) remember(key, *fetched);
    return fetched;
  }();
  if (!bytes) return bytes;
  // Bytes that do not decode are still answered; the icon then stays as it is.
  if (has_main) (void)app.set_window_icon("main", *bytes);
  return bytes;
}

Result<std::string> file(AppState& state, std::string_view name, std::string_view version) {
  if (!valid_name(name) || !valid_version(version)) return fail(std::string(kInvalidFile));
  const std::string key = file_key(version, name);
  if (auto hit = cached(key)) return std::move(*hit);
  auto bytes = download(state, api::endpoint::appearance_file(name, version), kFileLimit);
  if (!bytes) return bytes;
  remember(key, *bytes);
  return bytes;
}

}  // namespace kelo::appearance
