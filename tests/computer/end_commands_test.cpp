// Quitting ends the commands still running. A process of its own: once the commands are ended,
// none start again in it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "computer/command.h"
#include "support/temp_dir.h"

namespace kelo::computer_tasks {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// Whether no process of `group` is left but zombies; polled, as a signal takes effect
// asynchronously.
bool group_ends_soon(pid_t group) {
  for (int i = 0; i < 500; ++i) {
    bool alive = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long parent = 0, pgrp = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3)
        continue;
      if (pgrp == group && state != 'Z') alive = true;
    }
    if (!alive) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(EndRunningCommands, EndsEveryGroupThenStartsNoMore) {
  testing::TempDir dir;
  // A plain command with a child, and one whose shell and child ignore TERM (only KILL ends it).
  const std::string commands[] = {
      fmt::format("print $$ > {}; sleep 321; print late", (dir.path() / "plain").string()),
      fmt::format("trap '' TERM; print $$ > {}; sleep 321; print late",
                  (dir.path() / "deaf").string()),
  };
  std::vector<std::future<Outcome>> runs;
  for (const auto& command : commands) {
    runs.push_back(std::async(std::launch::async, [command] {
      return run_command(Json{{"command", command}, {"timeout_s", 300}}, system_runner());
    }));
  }
  const pid_t plain = read_pid(dir.path() / "plain");
  const pid_t deaf = read_pid(dir.path() / "deaf");
  ASSERT_GT(plain, 0);
  ASSERT_GT(deaf, 0);

  const auto asked = std::chrono::steady_clock::now();
  end_running_commands();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(group_ends_soon(plain));
  EXPECT_TRUE(group_ends_soon(deaf));
  for (auto& run : runs) {
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const Outcome outcome = run.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.output.find("late"), std::string::npos) << outcome.output;
  }

  const Outcome later = run_command(Json{{"command", "print hi"}}, system_runner());
  EXPECT_FALSE(later.ok);
  EXPECT_EQ(later.error, "Couldn't start the command: Kelo is quitting.");
  // Ending again finds nothing to do.
  end_running_commands();
}

}  // namespace
}  // namespace kelo::computer_tasks
