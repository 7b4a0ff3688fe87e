#include "computer/computer_tasks.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelo::computer_tasks {
namespace {

TEST(Execute, UnknownKindsFailWithTheirNameAsReceived) {
  testing::TempDir home;
  for (const char* kind : {"delete_file", "media", "Read_file", "", "say \"hi\""}) {
    SCOPED_TRACE(kind);
    const Outcome o = execute(kind, Json::object(), home.path());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error,
              std::string("Kelo doesn't know how to do \"") + kind + "\" on this computer.");
    EXPECT_EQ(o.output, "");
    EXPECT_FALSE(o.exit_code);
    EXPECT_FALSE(o.data);
  }
}

TEST(Execute, ArgumentsOfTheWrongShapeCountAsMissing) {
  testing::TempDir home;
  struct Case {
    const char* kind;
    const char* args;
    const char* error;
  };
  for (const Case& c : {
           Case{"read_file", R"(["x"])", "No file path was given."},
           Case{"read_file", R"({"path": 42})", "No file path was given."},
           Case{"read_file", R"({"path": " \u00a0\n"})", "No file path was given."},
           Case{"read_file", "null", "No file path was given."},
           Case{"list_files", R"({"path": ["~"]})", "No folder path was given."},
           Case{"find_files", R"({"pattern": true, "path": "~"})", "No search pattern was given."},
           Case{"run_command", R"({"command": "   "})", "No command was given."},
           Case{"run_command", R"("ls")", "No command was given."},
       }) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.args);
    const Outcome o = execute(c.kind, *json::parse(c.args), home.path());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.output, "");
    EXPECT_FALSE(o.data);
  }
}

TEST(Execute, DataKindsNeedDataAccess) {
  for (const char* kind : {"read_file", "list_files", "find_files", "run_command", "scan_profile"})
    EXPECT_TRUE(is_data_kind(kind)) << kind;
  for (const char* kind : {"system_info", "media", "delete_file", "Run_command"})
    EXPECT_FALSE(is_data_kind(kind)) << kind;
}

TEST(CapText, CutsAtSixtyThousandCharactersNotBytes) {
  const std::string exact(60'000, 'a');
  EXPECT_EQ(cap_text(exact), exact);
  EXPECT_EQ(cap_text(exact + "b"), exact + "\n[1 more characters cut]");

  std::string wide;
  for (int i = 0; i < 60'000; ++i) wide += "\xC3\xA9";  // 120,000 bytes
  EXPECT_EQ(cap_text(wide), wide);
  const std::string cut = cap_text(wide + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
  EXPECT_EQ(cut, wide + "\n[2 more characters cut]");

  // Characters that were never kept still count.
  EXPECT_EQ(cap_text("abc", 59'997), "abc");
  EXPECT_EQ(cap_text(exact, 5), exact + "\n[5 more characters cut]");
}

TEST(HumanSize, OneDecimalTiesToEven) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "0.0 B"}, Case{1'023, "1023.0 B"}, Case{1'024, "1.0 KB"}, Case{1'280, "1.2 KB"},
        Case{1'536, "1.5 KB"}, Case{1'048'576, "1.0 MB"}, Case{17'179'869'184ULL, "16.0 GB"},
        Case{1'125'899'906'842'624ULL, "1024.0 TB"}}) {
    EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
  }
}

TEST(SortedKeys, OrdersObjectsAtEveryDepthByBytes) {
  const Json in = *json::parse(R"({"b":1,"a":[{"z":1,"Z":2}],"_":{"y":null,"x":{"d":1,"c":2}}})");
  EXPECT_EQ(json::dump(sorted_keys(in)),
            R"({"_":{"x":{"c":2,"d":1},"y":null},"a":[{"Z":2,"z":1}],"b":1})");
}

}  // namespace
}  // namespace kelo::computer_tasks
