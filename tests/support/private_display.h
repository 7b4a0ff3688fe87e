#pragma once
// An X display of a test's own (Xvfb, 1280x1024), stopped by PID when the object goes: for
// tests that grab global shortcuts or move the pointer, which would disturb suites running
// beside them on a shared display.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kelo::testing {

class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string displayfd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb",         "-displayfd", displayfd, "-screen", "0",
                                     "1280x1024x24", "-nolisten",  "tcp",     "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      pid_ = 0;
      missing_ = true;
      return;
    }
    // Xvfb writes the display's number once it accepts clients.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // There is no Xvfb to run (the test skips).
  bool missing() const { return missing_; }
  // ":N" once the display answers; empty when Xvfb did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  bool missing_ = false;
  std::string name_;
};

}  // namespace kelo::testing
