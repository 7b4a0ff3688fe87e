#include "conversations/poller.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <ctime>

namespace kelo::poller {
namespace {

constexpr Micros kPerSecond = 1'000'000;

bool is_news(const api::Notice& n) { return n.kind == kNewsKind; }

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::optional<Micros> parse_time(std::string_view text) {
  // GLib also takes a space for the "T" and no seconds; RFC 3339 does not.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
  std::string owned(text);
  if (owned[10] == 't') owned[10] = 'T';
  if (owned.back() == 'z') owned.back() = 'Z';
  g_autoptr(GDateTime) parsed = g_date_time_new_from_iso8601(owned.c_str(), nullptr);
  if (parsed == nullptr) return std::nullopt;
  return g_date_time_to_unix(parsed) * kPerSecond + g_date_time_get_microsecond(parsed);
}

std::string format_time(Micros at) {
  Micros seconds = at / kPerSecond;
  Micros micros = at % kPerSecond;
  if (micros < 0) {
    micros += kPerSecond;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

Micros to_micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string since(const std::optional<std::string>& stored, Micros now) {
  if (stored)
    if (auto at = parse_time(*stored)) return format_time(*at);
  return format_time(now);
}

std::pair<std::vector<api::Notice>, std::optional<std::string>> fresh(
    std::vector<api::Notice> notices, std::string_view watermark) {
  auto mark = parse_time(watermark);
  if (!mark) return {{}, std::nullopt};
  std::vector<std::pair<Micros, api::Notice>> kept;
  for (auto& n : notices) {
    auto at = parse_time(n.at);
    if (at && *at > *mark) kept.emplace_back(*at, std::move(n));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<api::Notice> out;
  out.reserve(kept.size());
  for (auto& [at, n] : kept) out.push_back(std::move(n));
  if (kept.empty()) return {std::move(out), std::nullopt};
  return {std::move(out), format_time(kept.back().first)};
}

Plan plan(const std::vector<api::Notice>& notices, Micros now, std::uint64_t uptime_s,
          bool voice_idle) {
  std::vector<api::Notice> recent;
  std::size_t older_news = 0;
  std::size_t older_briefs = 0;
  for (const auto& n : notices) {
    auto at = parse_time(n.at);
    // Whole seconds, cut toward zero; a time ahead of now counts as recent.
    if (at && (now - *at) / kPerSecond <= kRecentSeconds) {
      recent.push_back(n);
    } else if (is_news(n)) {
      ++older_news;
    } else {
      ++older_briefs;
    }
  }
  std::optional<std::string> summary;
  if (older_briefs + older_news > 0) {
    std::vector<std::string> parts;
    if (older_briefs > 0) parts.push_back(counted(older_briefs, "brief", "briefs"));
    if (older_news > 0) parts.push_back(counted(older_news, "news item", "news items"));
    summary = fmt::format("{}", fmt::join(parts, " and "));
  }

  Plan out;
  if (!recent.empty()) {
    std::string title;
    std::string body;
    if (recent.size() == 1) {
      title = recent.front().title;
      body = clip(recent.front().text);
    } else {
      title = fmt::format("{} new from Kelo", recent.size());
      std::vector<std::string_view> titles;
      for (const auto& n : recent) titles.push_back(n.title);
      body = clip(fmt::format("{}", fmt::join(titles, " \u00b7 ")));
    }
    if (summary) body += fmt::format("\n(+ {} while you were away)", *summary);
    out.notification.emplace(std::move(title), std::move(body));
  } else if (summary) {
    out.notification.emplace("While you were away",
                             fmt::format("{}. Open Kelo to read them.", *summary));
  }
  if (uptime_s >= kQuietStartSeconds && voice_idle) out.announce = to_announce(recent);
  if (!notices.empty()) out.brief = notices.back();
  return out;
}

std::optional<api::Notice> to_announce(const std::vector<api::Notice>& recent) {
  const api::Notice* best = nullptr;
  for (const auto& n : recent) {
    if (!is_news(n) || !n.speak || !n.prompt) continue;
    if (best == nullptr || n.impact >= best->impact) best = &n;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<Json> keep(std::vector<Json> kept, const std::vector<api::Notice>& fresh) {
  std::vector<Json> out;
  out.reserve(std::min(kMostKeptBriefs, fresh.size() + kept.size()));
  for (auto it = fresh.rbegin(); it != fresh.rend() && out.size() < kMostKeptBriefs; ++it)
    out.push_back(json::write(*it));
  for (auto& older : kept) {
    if (out.size() >= std::max(kKeptBriefs, std::min(fresh.size(), kMostKeptBriefs))) break;
    out.push_back(std::move(older));
  }
  return out;
}

std::string clip(std::string_view text) {
  // Characters are Unicode scalar values; invalid bytes count one each.
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < kBodyChars) {
    const char* p = text.data() + i;
    gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - i));
    i += (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
             ? 1
             : static_cast<std::size_t>(g_utf8_next_char(p) - p);
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\u2026";
}

std::optional<std::string> later_watermark(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b) {
  auto at_a = a ? parse_time(*a) : std::nullopt;
  auto at_b = b ? parse_time(*b) : std::nullopt;
  if (!at_a) return at_b ? b : a;
  if (!at_b) return a;
  return *at_b > *at_a ? b : a;
}

}  // namespace kelo::poller
