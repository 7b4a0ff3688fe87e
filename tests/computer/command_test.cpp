#include "computer/command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace kelo::computer_tasks {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Outcome run(const std::string& command, std::uint64_t timeout_s = 60) {
  return run_command(Json{{"command", command}, {"timeout_s", timeout_s}}, system_runner());
}

// Whether a process is gone (or only waits to be reaped); polled, as a kill takes effect
// asynchronously.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(RunCommand, ReportsOutputAndExitCodes) {
  struct Case {
    const char* command;
    std::string output;
    std::optional<int> exit_code;
    std::string error;
  };
  for (const Case& c : {
           Case{"exit 3", "", 3, "The command exited with code 3."},
           Case{"print hi; print -u2 err", "hi\n\n[stderr]\nerr", 0, ""},
           Case{"print -u2 only errors", "only errors", 0, ""},
           Case{"print -n '  indented\n\n\n'; print -u2 '\n'", "  indented", 0, ""},
           Case{"print 'two\nlines'; exit 1", "two\nlines", 1, "The command exited with code 1."},
           Case{"printf 'a\\377b'",
                "a\xEF\xBF\xBD"
                "b",
                0, ""},
           Case{"kill -9 $$", "", std::nullopt, "The command exited with code unknown."},
           // Standard input is empty: a command that reads ends at once.
           Case{"read line || print \"[$line]\"", "[]", 0, ""},
       }) {
    SCOPED_TRACE(c.command);
    const Outcome o = run(c.command);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.ok, c.error.empty());
    EXPECT_FALSE(o.data);
  }
}

TEST(RunCommand, StopsAtTheTimeLimit) {
  const Outcome silent = run("sleep 30", 1);
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.output, "[Timed out after 1s; the command was stopped.]");
  EXPECT_EQ(silent.error, "Timed out after 1s.");
  EXPECT_FALSE(silent.exit_code);

  const Outcome talkative = run("print partial; sleep 30", 1);
  EXPECT_EQ(talkative.output, "partial\n[Timed out after 1s; the command was stopped.]");
}

TEST(RunCommand, KillsWhatTheCommandStartedAtTheTimeLimit) {
  // A background child keeps the output pipes open: killing only the shell would leave the
  // task waiting for it.
  testing::TempDir dir;
  const auto pid_file = dir / "child.pid";
  const auto started = std::chrono::steady_clock::now();
  const Outcome o =
      run(fmt::format("sleep 600 & print $! > {}; print started; wait", pid_file.string()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  EXPECT_EQ(o.output, "started\n[Timed out after 1s; the command was stopped.]");
  const pid_t child = read_pid(pid_file);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_soon(child));
}

TEST(RunCommand, DoesNotWaitForAProcessThatLeftWithThePipes) {
  // A daemon in a session of its own outlives the shell and holds the output pipes: the task
  // ends shortly after the shell does.
  testing::TempDir dir;
  const auto pid_file = dir / "daemon.pid";
  const auto started = std::chrono::steady_clock::now();
  const Outcome o = run(
      fmt::format("setsid sh -c 'echo $$ > {}; exec sleep 600' & print done", pid_file.string()));
  const pid_t daemon = read_pid(pid_file);
  if (daemon > 0) ::kill(daemon, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.output, "done");
  EXPECT_EQ(o.exit_code, 0);
}

TEST(RunCommand, CutsLongOutput) {
  const Outcome o = run("head -c 70000 /dev/zero | tr '\\0' x");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.output, std::string(60'000, 'x') + "\n[10000 more characters cut]");

  // When such a command also times out, its timeout line lies in the cut part.
  const Outcome late = run("head -c 70000 /dev/zero | tr '\\0' x; sleep 30", 1);
  const std::string line = "[Timed out after 1s; the command was stopped.]";
  EXPECT_EQ(late.output, std::string(60'000, 'x') +
                             fmt::format("\n[{} more characters cut]", 10'000 + 1 + line.size()));
  EXPECT_EQ(late.error, "Timed out after 1s.");
}

TEST(SpawnCapture, KeepsABoundedPartOfAFlood) {
  // 100 MB of output: the kept part stays small while the rest is drained and counted.
  auto c = spawn_capture(command_line("yes | head -c 100000000", false), 120);
  ASSERT_TRUE(c) << c.error().sentence;
  EXPECT_EQ(c->stdout_text.size(), kKeptBytes);
  EXPECT_EQ(c->stdout_cut, 100'000'000u - kKeptBytes);
  const Outcome o = command_outcome(*c, 120);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.output.size(), 60'000u + std::string("\n[99940000 more characters cut]").size());
  EXPECT_TRUE(o.output.ends_with("y\n\n[99940000 more characters cut]")) << o.output.substr(59'990);
}

TEST(SpawnCapture, ReportsAProgramThatCannotStart) {
  auto c = spawn_capture(CommandLine{"/no/such/shell", {"-c", "true"}}, 5);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().sentence,
            "Couldn't start the command: No such file or directory (os error 2)");
}

TEST(CommandOutcome, JoinsTheStreams) {
  struct Case {
    const char* name;
    Captured captured;
    const char* output;
    const char* error;
  };
  for (const Case& c : {
           Case{"nothing, no status", Captured{"", "", 0, 0, std::nullopt, false}, "",
                "The command exited with code unknown."},
           Case{"both streams", Captured{"out \n", "err\n\n", 0, 0, 0, false},
                "out\n\n[stderr]\nerr", ""},
           Case{"leading space kept", Captured{"\n  x", "", 0, 0, 0, false}, "\n  x", ""},
           Case{"timed out, no output", Captured{"", "", 0, 0, std::nullopt, true},
                "[Timed out after 7s; the command was stopped.]", "Timed out after 7s."},
       }) {
    SCOPED_TRACE(c.name);
    const Outcome o = command_outcome(c.captured, 7);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.error, c.error);
  }
}

// Records what would run instead of running it: the administrator helper needs a polkit agent,
// which a machine without a desktop session does not have.
class RecordingRunner final : public ProcessRunner {
 public:
  Result<Captured> run(const CommandLine& command, std::uint32_t timeout_secs) override {
    commands.push_back(command);
    timeouts.push_back(timeout_secs);
    if (start_failure) return fail(*start_failure);
    return reply;
  }
  std::vector<CommandLine> commands;
  std::vector<std::uint32_t> timeouts;
  Captured reply{"ok", "", 0, 0, 0, false};
  std::optional<std::string> start_failure;
};

TEST(RunCommand, ChoosesTheProgramByTheAdminFlag) {
  const std::string tricky = R"(echo "a \"quoted\" \\ path" $HOME; rm -rf '~/x')";
  struct Case {
    const char* name;
    Json args;
    CommandLine expected;
  };
  for (const Case& c : {
           Case{"normal", Json{{"command", "  ls -la \n"}},
                CommandLine{"/bin/zsh", {"-lc", "ls -la"}}},
           Case{"admin text is not true", Json{{"command", "ls"}, {"admin", "true"}},
                CommandLine{"/bin/zsh", {"-lc", "ls"}}},
           // The command reaches the shell as one argument, exactly as approved.
           Case{"admin", Json{{"command", tricky}, {"admin", true}},
                CommandLine{"/usr/bin/pkexec", {"/bin/zsh", "-c", tricky}}},
       }) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    const Outcome o = run_command(c.args, runner);
    ASSERT_EQ(runner.commands.size(), 1u);
    EXPECT_EQ(runner.commands[0], c.expected);
    EXPECT_EQ(runner.timeouts[0], 60u);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.output, "ok");
  }

  RecordingRunner failing;
  failing.start_failure = "Couldn't start the command: No such file or directory (os error 2)";
  const Outcome o = run_command(Json{{"command", "id"}, {"admin", true}}, failing);
  EXPECT_EQ(o.error, *failing.start_failure);
  EXPECT_EQ(o.output, "");
  EXPECT_FALSE(o.exit_code);
}

TEST(RunCommand, ReadsTheTimeLimit) {
  struct Case {
    const char* args;
    std::uint32_t secs;
  };
  for (const Case& c : {Case{R"({"timeout_s": 0})", 1}, Case{R"({"timeout_s": 1000})", 300},
                        Case{R"({"timeout_s": 300})", 300}, Case{R"({"timeout_s": 5})", 5},
                        Case{R"({"timeout_s": -5})", 60}, Case{R"({"timeout_s": 2.5})", 60},
                        Case{R"({"timeout_s": 10.0})", 60}, Case{R"({"timeout_s": 1e1})", 60},
                        Case{R"({"timeout_s": "30"})", 60}, Case{R"({"timeout_s": null})", 60},
                        Case{R"({"timeout_s": 99999999999999999999})", 60}, Case{R"({})", 60},
                        Case{R"([30])", 60}}) {
    EXPECT_EQ(time_limit(*json::parse(c.args)), c.secs) << c.args;
  }
}

}  // namespace
}  // namespace kelo::computer_tasks
