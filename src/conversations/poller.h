#pragma once
// The brief poller's decisions, apart from its requests and side effects: which watermark to
// ask from, which notices are new, and what one pass shows, keeps and says aloud. Pure; any
// thread.
//
// Times are RFC 3339 texts on the wire. They are compared at microsecond precision, the
// precision the watermark is written with, so a notice whose time has more fractional digits is
// not found "new" again on every pass.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/records.h"
#include "util/json.h"

namespace kelo::poller {

using Micros = std::int64_t;  // microseconds since the Unix epoch, UTC

inline constexpr std::int64_t kRecentSeconds = 1800;
inline constexpr std::uint64_t kQuietStartSeconds = 120;
inline constexpr std::size_t kBodyChars = 160;
inline constexpr std::size_t kKeptBriefs = 5;
// A pass that brings more than kKeptBriefs keeps them all, up to this many.
inline constexpr std::size_t kMostKeptBriefs = 20;
// After Kelo asks for a meeting's notes, the extra passes that fetch them, counted from the
// ask: the notes are ready within a minute or two, long before the next regular pass.
inline constexpr std::array<std::chrono::seconds, 3> kSoonAfterNotes{
    std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120)};
inline constexpr std::string_view kNewsKind = "news_alert";

// An RFC 3339 time with any offset, cut to microseconds; none when it does not parse.
std::optional<Micros> parse_time(std::string_view text);
// UTC with exactly six fractional digits and "Z".
std::string format_time(Micros at);
Micros to_micros(std::chrono::system_clock::time_point t);

struct Plan {
  std::optional<std::pair<std::string, std::string>> notification;  // title, body
  std::optional<api::Notice> announce;
  std::optional<api::Notice> brief;
};

// The stored watermark as UTC when it parses, else `now`.
std::string since(const std::optional<std::string>& stored, Micros now);
// The notices later than the watermark, oldest first (equal times keep the server's order),
// and the time of the newest of them; nothing at all when the watermark does not parse.
std::pair<std::vector<api::Notice>, std::optional<std::string>> fresh(
    std::vector<api::Notice> notices, std::string_view watermark);
Plan plan(const std::vector<api::Notice>& notices, Micros now, std::uint64_t uptime_s,
          bool voice_idle);
// The recent news item to say aloud: spoken, with a prompt, the highest impact (the newest of
// equals); none without one.
std::optional<api::Notice> to_announce(const std::vector<api::Notice>& recent);
// The briefs kept for the page, newest first: every notice of the latest pass (`fresh`, oldest
// first), so none that arrived together is out of reach, then older ones while fewer than
// kKeptBriefs are kept; never more than kMostKeptBriefs.
std::vector<Json> keep(std::vector<Json> kept, const std::vector<api::Notice>& fresh);
// At most 160 characters, then "…".
std::string clip(std::string_view text);
// The later of two watermarks; one that does not parse loses.
std::optional<std::string> later_watermark(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b);

}  // namespace kelo::poller
