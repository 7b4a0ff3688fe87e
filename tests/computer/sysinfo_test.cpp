#include "computer/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace kelo::computer_tasks {
namespace {

class FixedSource final : public SystemSource {
 public:
  explicit FixedSource(SystemFacts facts) : facts_(std::move(facts)) {}
  SystemFacts sample() override { return facts_; }

 private:
  SystemFacts facts_;
};

SystemFacts typical() {
  SystemFacts f;
  f.os = "Linux";
  f.os_version = "Debian GNU/Linux 12 (bookworm)";
  f.hostname = "desk";
  f.uptime_secs = 90'061;
  f.cpu_model = "Test CPU";
  f.logical_cores = 8;
  f.physical_cores = 4;
  f.usage_pct = 12.5;
  f.total_memory = 17'179'869'184ULL;
  f.used_memory = 8'589'934'592ULL;
  f.available_memory = 8'589'934'592ULL;
  f.swap_total = 1'000;
  f.swap_used = 10;
  f.disks = {{"/", 500, 200}, {"/home", 1'000, 900}};
  return f;
}

TEST(SystemInfo, SummarisesTheFigures) {
  FixedSource source(typical());
  const Outcome o = system_info(source);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.error, "");
  EXPECT_FALSE(o.exit_code);
  EXPECT_EQ(o.output,
            "Linux Debian GNU/Linux 12 (bookworm) on desk. Up 1d 1h. CPU 12% (8 cores). "
            "Memory 8.0 GB of 16.0 GB used. 2 disk(s).");
  EXPECT_EQ(
      json::dump(*o.data),
      R"({"cpu":{"logical_cores":8,"model":"Test CPU","physical_cores":4,"usage_pct":12.5},)"
      R"("disks":[{"free_bytes":200,"mount":"/","total_bytes":500},{"free_bytes":900,"mount":"/home","total_bytes":1000}],)"
      R"("hostname":"desk",)"
      R"("memory":{"available_bytes":8589934592,"swap_total_bytes":1000,"swap_used_bytes":10,)"
      R"("total_bytes":17179869184,"used_bytes":8589934592},)"
      R"x("os":"Linux","os_version":"Debian GNU/Linux 12 (bookworm)",)x"
      R"("top_processes_by_cpu":[],"top_processes_by_memory":[],"uptime_secs":90061})");
}

TEST(SystemInfo, RoundsAndFallsBackAsTheFiguresAllow) {
  struct Case {
    double usage;
    const char* summary_pct;
    const char* json_pct;
  };
  for (const Case& c : {Case{12.5, "CPU 12%", "12.5"}, Case{13.5, "CPU 14%", "13.5"},
                        Case{99.96, "CPU 100%", "100.0"}, Case{0.04, "CPU 0%", "0.0"},
                        Case{std::numeric_limits<double>::quiet_NaN(), "CPU nan%", "null"}}) {
    SystemFacts f = typical();
    f.usage_pct = c.usage;
    f.physical_cores.reset();
    FixedSource source(f);
    const Outcome o = system_info(source);
    EXPECT_NE(o.output.find(c.summary_pct), std::string::npos) << o.output;
    EXPECT_EQ(json::dump((*o.data)["cpu"]["usage_pct"]), c.json_pct);
    EXPECT_TRUE((*o.data)["cpu"]["physical_cores"].is_null());
  }
}

TEST(SystemInfo, UptimeText) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  };
  for (const Case& c : {Case{0, "0m"}, Case{45, "0m"}, Case{3'599, "59m"}, Case{3'600, "1h 0m"},
                        Case{3'659, "1h 0m"}, Case{86'399, "23h 59m"}, Case{86'400, "1d 0h"},
                        Case{90'061, "1d 1h"}}) {
    EXPECT_EQ(uptime_text(c.secs), c.text) << c.secs;
  }
}

TEST(SystemInfo, RanksTheTopTenProcessesStably) {
  SystemFacts f = typical();
  // 12 processes; "b" and "c" share their memory, and "c" uses more processor time.
  f.processes = {{"a", 1, 1.0F, 100}, {"b", 2, 2.0F, 5'000'000}, {"c", 3, 3.0F, 5'000'000},
                 {"d", 4, 0.0F, 1},   {"e", 5, 0.5F, 2},         {"f", 6, 0.25F, 3},
                 {"g", 7, 0.75F, 4},  {"h", 8, 0.0F, 5},         {"i", 9, 0.0F, 6},
                 {"j", 10, 0.0F, 7},  {"k", 11, 0.0F, 8},        {"l", 12, 40.06F, 9}};
  FixedSource source(f);
  const Outcome o = system_info(source);
  const Json& by_cpu = (*o.data)["top_processes_by_cpu"];
  const Json& by_memory = (*o.data)["top_processes_by_memory"];
  ASSERT_EQ(by_cpu.size(), 10u);
  ASSERT_EQ(by_memory.size(), 10u);
  EXPECT_EQ(json::dump(by_cpu[0]), R"({"cpu_pct":40.1,"memory_mb":0,"name":"l","pid":12})");
  EXPECT_EQ(by_cpu[1]["name"], "c");
  // Ties keep the order they had: "d" (pid 4) came before the other idle processes.
  EXPECT_EQ(by_cpu[7]["name"], "d");
  EXPECT_EQ(by_memory[0]["name"], "c");  // equal memory: processor order
  EXPECT_EQ(by_memory[1]["name"], "b");
  EXPECT_EQ(by_memory[0]["memory_mb"], 4);  // 5,000,000 bytes
  EXPECT_EQ(by_memory[2]["name"], "a");
}

TEST(SystemInfo, ReadsThisMachine) {
  const Outcome o = execute("system_info", nullptr, "");
  ASSERT_TRUE(o.ok);
  const Json& d = *o.data;
  EXPECT_EQ(d["os"], "Linux");
  EXPECT_GE(d["cpu"]["logical_cores"].get<std::uint64_t>(), 1u);
  EXPECT_GT(d["memory"]["total_bytes"].get<std::uint64_t>(),
            d["memory"]["available_bytes"].get<std::uint64_t>() / 2);
  EXPECT_GT(d["uptime_secs"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(d["hostname"].get<std::string>().empty());
  EXPECT_FALSE(d["top_processes_by_cpu"].empty());
  EXPECT_LE(d["top_processes_by_memory"].size(), 10u);
  for (const Json& disk : d["disks"])
    EXPECT_LE(disk["free_bytes"].get<std::uint64_t>(), disk["total_bytes"].get<std::uint64_t>());
  for (const Json& p : d["top_processes_by_memory"]) EXPECT_GT(p["pid"].get<std::uint64_t>(), 0u);
  EXPECT_NE(o.output.find(" on " + host_name() + ". Up "), std::string::npos) << o.output;
}

}  // namespace
}  // namespace kelo::computer_tasks
