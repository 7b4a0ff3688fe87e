#include "conversations/poller.h"

#include <gtest/gtest.h>

namespace kelo::poller {
namespace {

const Micros kNow = *parse_time("2026-03-01T12:00:00Z");

api::Notice notice(std::string id, std::string at, std::string kind = "brief",
                   std::string title = "", std::string text = "") {
  api::Notice n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.title = title.empty() ? n.id : std::move(title);
  n.text = std::move(text);
  n.at = std::move(at);
  return n;
}

std::string seconds_before(std::int64_t s, int extra_micros = 0) {
  return format_time(kNow - s * 1'000'000 + extra_micros);
}

TEST(Poller, TimesAtMicrosecondPrecision) {
  EXPECT_EQ(since(std::nullopt, kNow), "2026-03-01T12:00:00.000000Z");
  EXPECT_EQ(since("2026-03-01T14:00:00.5+02:00", 0), "2026-03-01T12:00:00.500000Z");
  EXPECT_EQ(since("yesterday", kNow), "2026-03-01T12:00:00.000000Z");
  // Nine digits are cut, not rounded.
  EXPECT_EQ(since("2026-03-01T12:00:00.123456789Z", 0), "2026-03-01T12:00:00.123456Z");
  EXPECT_EQ(format_time(-1), "1969-12-31T23:59:59.999999Z");
}

TEST(Poller, FreshKeepsWhatIsLaterThanTheWatermark) {
  const std::string mark = "2026-03-01T12:00:00.000001Z";
  auto [kept, watermark] =
      fresh({notice("equal", mark), notice("later-b", "2026-03-01T12:00:00.000002Z"),
             notice("bad", "soon"), notice("earlier", "2026-03-01T11:00:00Z"),
             notice("later-a", "2026-03-01T12:00:00.000002Z"),
             notice("first", "2026-03-01T12:00:00.000001900Z")},
            mark);
  // "first" is equal at microsecond precision: not new.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "later-b");  // equal times keep the server's order
  EXPECT_EQ(kept[1].id, "later-a");
  EXPECT_EQ(watermark, "2026-03-01T12:00:00.000002Z");

  auto [none, no_mark] = fresh({notice("a", "2026-03-01T12:00:00Z")}, "not a time");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(no_mark);
}

// Whatever one pass brings stays reachable (up to the cap); older ones fill up to five.
TEST(Poller, KeepsEveryBriefOfAPassAndOlderOnesUpToFive) {
  auto ids = [](const std::vector<Json>& kept) {
    std::string out;
    for (const auto& k : kept) out += k["id"].get<std::string>() + " ";
    return out;
  };
  auto passes = [](int n, const std::string& prefix) {
    std::vector<api::Notice> out;
    for (int i = 0; i < n; ++i)
      out.push_back(notice(prefix + std::to_string(i), seconds_before(100 - i)));
    return out;
  };
  auto older = [](int n) {
    std::vector<Json> out;
    for (int i = 0; i < n; ++i) out.push_back(Json{{"id", "o" + std::to_string(i)}});
    return out;
  };
  struct Case {
    int kept, fresh;
    std::string ids;
  };
  const Case cases[] = {
      {0, 1, "n0 "},
      {4, 2, "n1 n0 o0 o1 o2 "},
      {5, 0, "o0 o1 o2 o3 o4 "},
      {3, 7, "n6 n5 n4 n3 n2 n1 n0 "},
      {0, 25, "n24 n23 n22 n21 n20 n19 n18 n17 n16 n15 n14 n13 n12 n11 n10 n9 n8 n7 n6 n5 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kept << " kept, " << c.fresh << " new");
    EXPECT_EQ(ids(keep(older(c.kept), passes(c.fresh, "n"))), c.ids);
  }
}

TEST(Poller, NineDigitNoticeIsNewOnlyOnce) {
  std::optional<std::string> stored = "2026-03-01T11:00:00.000000Z";
  int found = 0;
  for (int pass = 0; pass < 4; ++pass) {
    auto [kept, watermark] =
        fresh({notice("n", "2026-03-01T11:30:00.123456789Z")}, since(stored, kNow));
    found += static_cast<int>(kept.size());
    stored = later_watermark(stored, watermark);
  }
  EXPECT_EQ(found, 1);
}

TEST(Poller, LaterWatermarkNeverMovesBack) {
  EXPECT_EQ(later_watermark("2026-01-01T00:00:02Z", "2026-01-01T00:00:01Z"),
            "2026-01-01T00:00:02Z");
  EXPECT_EQ(later_watermark("2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z"),
            "2026-01-01T00:00:02Z");
  EXPECT_EQ(later_watermark("junk", "2026-01-01T00:00:02Z"), "2026-01-01T00:00:02Z");
  EXPECT_EQ(later_watermark(std::nullopt, "2026-01-01T00:00:02Z"), "2026-01-01T00:00:02Z");
}

TEST(Poller, RecentWindowInWholeSeconds) {
  struct Case {
    std::string at;
    bool recent;
  };
  const Case cases[] = {{seconds_before(1800), true},
                        {seconds_before(1800, -900'000), true},  // 1800.9 s
                        {seconds_before(1801), false},
                        {seconds_before(-60), true}};  // from the future
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    Plan p = plan({notice("a", c.at, "brief", "Title", "Text")}, kNow, 0, false);
    ASSERT_TRUE(p.notification);
    EXPECT_EQ(p.notification->first, c.recent ? "Title" : "While you were away");
  }
}

TEST(Poller, NotificationTexts) {
  const std::string recent = seconds_before(10);
  const std::string old = seconds_before(4000);
  struct Case {
    const char* name;
    std::vector<api::Notice> notices;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"one recent, two older",
       {notice("o1", old), notice("o2", old), notice("w", recent, "brief", "Weather", "Sunny")},
       std::pair{std::string("Weather"), std::string("Sunny\n(+ 2 briefs while you were away)")}},
      {"three recent",
       {notice("a", recent, "brief", "A"), notice("b", recent, "brief", "B"),
        notice("c", recent, "brief", "C")},
       std::pair{std::string("3 new from Kelo"), std::string("A \u00b7 B \u00b7 C")}},
      {"older only",
       {notice("o", old), notice("n1", old, "news_alert"), notice("n2", old, "news_alert")},
       std::pair{std::string("While you were away"),
                 std::string("1 brief and 2 news items. Open Kelo to read them.")}},
      {"one older news item",
       {notice("n", old, "news_alert")},
       std::pair{std::string("While you were away"),
                 std::string("1 news item. Open Kelo to read them.")}},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan(c.notices, kNow, 0, false).notification, c.expected);
  }
}

TEST(Poller, ClipsTheBodyNeverTheTitle) {
  const std::string title(300, 't');
  std::string body160;
  for (int i = 0; i < 160; ++i) body160 += "é";
  EXPECT_EQ(clip(body160), body160);
  EXPECT_EQ(clip(body160 + "x"), body160 + "\u2026");
  Plan p = plan({notice("a", seconds_before(5), "brief", title, body160 + "x"),
                 notice("b", seconds_before(4000))},
                kNow, 0, false);
  EXPECT_EQ(p.notification->first, title);
  EXPECT_EQ(p.notification->second, body160 + "\u2026\n(+ 1 brief while you were away)");
}

TEST(Poller, AnnouncementChoice) {
  auto news = [](std::string id, std::int64_t impact, bool speak = true,
                 std::optional<std::string> prompt = "") {
    api::Notice n = notice(std::move(id), seconds_before(5), "news_alert");
    n.impact = impact;
    n.speak = speak;
    n.prompt = std::move(prompt);
    return n;
  };
  EXPECT_FALSE(to_announce({news("no prompt", 9, true, std::nullopt)}));
  EXPECT_FALSE(to_announce({news("not spoken", 9, false)}));
  EXPECT_EQ(to_announce({news("a", 3), news("b", 3)})->id, "b");
  EXPECT_EQ(to_announce({news("a", 5), news("b", 2)})->id, "a");
  EXPECT_EQ(to_announce({news("a", 2), news("b", 5)})->id, "b");

  api::Notice old = news("old", 9);
  old.at = seconds_before(2000);
  const std::vector<api::Notice> list = {news("fresh", 1), old};
  EXPECT_EQ(plan(list, kNow, 120, true).announce->id, "fresh");
  EXPECT_FALSE(plan(list, kNow, 119, true).announce);
  EXPECT_FALSE(plan(list, kNow, 500, false).announce);
  EXPECT_FALSE(plan({old}, kNow, 500, true).announce);
  // The brief is the newest new notice, recent or not.
  EXPECT_EQ(plan(list, kNow, 0, false).brief->id, "old");
}

}  // namespace
}  // namespace kelo::poller
