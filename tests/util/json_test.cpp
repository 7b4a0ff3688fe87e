#include "util/json.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

enum class Color { Red, Green };

struct Inner {
  std::string name;
  std::int64_t count = 7;
};

struct Sample {
  std::string title;                        // required
  std::optional<std::string> note;          // none when absent
  bool flag = true;                         // default
  std::optional<std::vector<Inner>> items;  // default none, left out when none
  Json any;                                 // default null
  Color color = Color::Green;
  std::uint64_t size = 0;
};

}  // namespace

template <>
struct json::EnumNames<Color> {
  static constexpr std::array names{std::pair{Color::Red, "red"}, std::pair{Color::Green, "green"}};
};
template <>
struct json::Record<Inner> {
  static constexpr auto fields =
      std::tuple{json::field("name", &Inner::name),
                 json::field("count", &Inner::count, json::Absent::Default)};
};
template <>
struct json::Record<Sample> {
  static constexpr auto fields = std::tuple{
      json::field("title", &Sample::title),
      json::field("note", &Sample::note, json::Absent::None),
      json::field("flag", &Sample::flag, json::Absent::Default),
      json::field("items", &Sample::items, json::Absent::Default, json::Written::OmitWhenNone),
      json::field("any", &Sample::any, json::Absent::Default),
      json::field("color", &Sample::color, json::Absent::Default),
      json::field("size", &Sample::size, json::Absent::Default),
  };
};

namespace {

TEST(Json, ReadsRecordsByTheReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  for (const Case& c : {
           Case{"only required", R"({"title":"t"})", true},
           Case{"unknown key with nested value skipped", R"({"title":"t","x":{"a":[1,{"b":2}]}})",
                true},
           Case{"unknown key twice is skipped", R"({"title":"t","x":1,"x":2})", true},
           Case{"declared key twice fails", R"({"title":"t","title":"u"})", false},
           Case{"required missing", R"({"note":"n"})", false},
           Case{"keys are case-sensitive", R"({"Title":"t"})", false},
           Case{"null for a defaulted bool fails", R"({"title":"t","flag":null})", false},
           Case{"null for an optional is none", R"({"title":"t","note":null,"items":null})", true},
           Case{"number for text fails", R"({"title":5})", false},
           Case{"fraction for an integer fails",
                R"({"title":"t","items":[{"name":"a","count":1.5}]})", false},
           Case{"exponent for an integer fails", R"({"title":"t","size":1e3})", false},
           Case{"negative unsigned fails", R"({"title":"t","size":-1})", false},
           Case{"bad element fails the whole list",
                R"({"title":"t","items":[{"name":"a"},{"count":1}]})", false},
           Case{"unknown enum value fails", R"({"title":"t","color":"blue"})", false},
           Case{"array form", R"(["t",null,false])", true},
           Case{"array form missing a none field", R"(["t"])", false},
           Case{"array form too long", R"(["t",null,true,null,null,"red",1,9])", false},
           Case{"trailing garbage", R"({"title":"t"} x)", false},
           Case{"white space around is fine", " \n{\"title\":\"t\"}\t ", true},
           Case{"a string is not a record", R"("t")", false},
           Case{"invalid UTF-8", "{\"title\":\"\xff\"}", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::read_text<Sample>(c.text).ok(), c.ok);
  }
}

TEST(Json, DefaultsAndValues) {
  auto s = json::read_text<Sample>(
      R"({"title":"t","items":[{"name":"a"}],"any":{"k":[1]},"color":"red"})");
  ASSERT_TRUE(s.ok()) << s.error().sentence;
  EXPECT_EQ(s->title, "t");
  EXPECT_FALSE(s->note.has_value());
  EXPECT_TRUE(s->flag);
  ASSERT_TRUE(s->items.has_value());
  EXPECT_EQ((*s->items)[0].count, 7);
  EXPECT_EQ(s->any, Json::parse(R"({"k":[1]})"));
  EXPECT_EQ(s->color, Color::Red);
}

TEST(Json, WritesInDeclaredOrderWithOmissions) {
  Sample s;
  s.title = "t";
  EXPECT_EQ(json::write_text(s),
            R"({"title":"t","note":null,"flag":true,"any":null,"color":"green","size":0})");
  s.items = std::vector<Inner>{};
  EXPECT_EQ(json::write(s)["items"], Json::array());
}

TEST(Json, ParseKeepsDuplicatesAsMembers) {
  auto v = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::members(*v).size(), 2u);
}

TEST(Json, RefusesDeepNesting) {
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  EXPECT_FALSE(json::parse(deep).ok());
}

TEST(Json, DumpReplacesInvalidUtf8) {
  Json v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(json::dump(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(json::dump_pretty(Json::parse(R"({"a":1})")), "{\n  \"a\": 1\n}");
}

TEST(Json, IntegerRanges) {
  EXPECT_FALSE(json::read<std::int32_t>(Json(std::int64_t{1} << 40)).ok());
  EXPECT_TRUE(json::read<std::int64_t>(Json(-5)).ok());
  EXPECT_FALSE(json::read<std::uint8_t>(Json(256)).ok());
  EXPECT_TRUE(json::read<double>(Json(2)).ok());
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// Anything after the value is an error, a NUL byte included: the reader would otherwise stop at
// the NUL and accept a document with bytes after it.
TEST(Json, RefusesAnythingAfterTheValue) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2}"s, "{\"a\":1} x"s, "[1,2]\0\0"s, "\"text\"\0garbage"s,
  };
  for (const auto& text : cases)
    EXPECT_FALSE(json::parse(text).ok()) << testing::PrintToString(text);
  EXPECT_TRUE(json::parse("{\"a\":1} \n\t").ok()) << "white space after the value is fine";
  EXPECT_TRUE(json::parse(R"({"a":"\u0000"})").ok()) << "an escaped NUL inside a string is text";
}

// A cut reply may hold a secret: the failure names where and what went wrong, never the text.
TEST(Json, AFailureNeverQuotesTheInput) {
  const std::string secrets[] = {
      R"({"token":"s3cr3t-t0ken)",
      R"({"token":s3cr3t-t0ken})",
      R"(s3cr3t-t0ken)",
      R"({"token":"s3cr3t-t0ken"} s3cr3t-t0ken)",
  };
  for (const auto& text : secrets) {
    auto parsed = json::parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().sentence.find("s3cr3t"), std::string::npos) << parsed.error().sentence;
    EXPECT_NE(parsed.error().sentence.find("at byte"), std::string::npos)
        << parsed.error().sentence;
  }
}

}  // namespace
}  // namespace kelo
