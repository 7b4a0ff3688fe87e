// Whole processes of the desktop demo under Xvfb: a second launch ends at once and shows the
// first one's main window (with a session bus, and without one), and restart replaces the
// process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 60s;  // generous: the demo starts web processes, under ASan too

class Process {
 public:
  Process(std::vector<std::string> args, std::vector<std::string> env) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      for (auto& e : env) putenv(e.data());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads lines until one equals `line`; false on end of output or after kPatience.
  bool wait_for_line(const std::string& line) {
    auto deadline = Clock::now() + kPatience;
    for (;;) {
      for (auto pos = buffer_.find('\n'); pos != std::string::npos; pos = buffer_.find('\n')) {
        std::string got = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        lines.push_back(got);
        if (got == line) return true;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[512];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The exit code, or -1 when it did not end within kPatience.
  int wait_exit() {
    auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20'000);
    }
    return -1;
  }

  void terminate() { kill(pid_, SIGTERM); }
  pid_t pid() const { return pid_; }
  std::vector<std::string> lines;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// How many windows of the process `pid` are mapped on the X server.
int visible_windows(pid_t pid) {
  std::string command =
      "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | wc -l";
  FILE* p = popen(command.c_str(), "r");
  int count = -1;
  if (p) {
    if (fscanf(p, "%d", &count) != 1) count = -1;
    pclose(p);
  }
  return count;
}

// Each test process has a single-instance name of its own, so tests can run side by side.
std::string instance_flag() {
  return "--id=com.voruvudezivev.kelo.test" + std::to_string(getpid());
}

struct Setting {
  const char* name;
  std::vector<std::string> env;
};

TEST(Instance, ASecondLaunchEndsAndShowsTheFirstOnesMainWindow) {
  for (const Setting& s :
       {Setting{"session bus", {}},
        Setting{"no session bus", {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"}}}) {
    SCOPED_TRACE(s.name);
    Process first({KELO_DEMO, "--hidden", instance_flag()}, s.env);
    ASSERT_TRUE(first.wait_for_line("ready"));
    ASSERT_TRUE(first.wait_for_line("loaded main"));
    EXPECT_EQ(visible_windows(first.pid()), 0) << "started with --hidden, yet a window shows";

    Process second({KELO_DEMO, instance_flag()}, s.env);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_FALSE(second.wait_for_line("ready")) << "the second launch kept running";

    ASSERT_TRUE(first.wait_for_line("second-instance"));
    // xdotool's search walks every window of the display and gives up on one that another
    // suite destroys meanwhile, so one reading alone is not trusted.
    EXPECT_TRUE(kelo::testing::eventually([&] { return visible_windows(first.pid()) == 1; },
                                          kPatience, 50ms))
        << "the main window was not shown";

    first.terminate();
    EXPECT_EQ(first.wait_exit(), 0);
  }
}

TEST(Instance, RestartReplacesTheProcessWithItsArguments) {
  Process app({KELO_DEMO, "--hidden", "--restart-once", instance_flag()}, {});
  ASSERT_TRUE(app.wait_for_line("restarting"));
  ASSERT_TRUE(app.wait_for_line("ready"));  // the same process, started again
  ASSERT_TRUE(app.wait_for_line("loaded main"));
  EXPECT_EQ(visible_windows(app.pid()), 0) << "--hidden was not passed on";
  // The restarted program is the single instance: a new launch reaches it.
  Process second({KELO_DEMO, instance_flag()}, {});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_TRUE(app.wait_for_line("second-instance"));
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
