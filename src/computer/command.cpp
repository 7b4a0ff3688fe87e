#include "computer/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "computer/args.h"
#include "computer/text.h"

extern char** environ;

namespace kelo::computer_tasks {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPollInterval = 50ms;
// How long the readers may go on after the shell has gone (by itself or killed): enough to
// drain what is left in the pipes, short enough that a stray process holding them cannot
// keep the task waiting.
constexpr auto kReaderGrace = 2s;
// How long to wait for a killed process to be reaped before leaving that to a helper thread.
constexpr auto kReapWait = 5s;
// How long quitting waits for the commands to end after asking them, and again after killing.
constexpr auto kEndGrace = 1s;
constexpr std::string_view kQuitting = "Couldn't start the command: Kelo is quitting.";

// Runs `fn` when the scope ends.
template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Stream {
  std::string kept;
  std::uint64_t cut = 0;  // characters (UTF-8 lead bytes) that did not fit

  void take(const char* data, std::size_t n) {
    const std::size_t room = kKeptBytes - std::min(kKeptBytes, kept.size());
    const std::size_t keep = std::min(room, n);
    kept.append(data, keep);
    for (std::size_t i = keep; i < n; ++i)
      if ((static_cast<unsigned char>(data[i]) & 0xC0) != 0x80) ++cut;
  }
};

// Reads `fd` to its end, or until `stop_fd` becomes readable; a read error keeps what was read.
void drain(int fd, int stop_fd, Stream& stream) {
  char buf[64 * 1024];
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) return;
    stream.take(buf, static_cast<std::size_t>(n));
  }
}

// The two reader threads of one run and a way to stop them.
class Readers {
 public:
  Readers(Fd out, Fd err, Fd stop)
      : out_(std::move(out)), err_(std::move(err)), stop_(std::move(stop)) {
    out_thread_ = std::thread([this] { read_into(out_, stdout_); });
    err_thread_ = std::thread([this] { read_into(err_, stderr_); });
  }
  ~Readers() { finish(SteadyClock::now()); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Waits until both streams ended or `deadline` passed, then stops and joins the readers.
  void finish(SteadyClock::time_point deadline) {
    if (!out_thread_.joinable()) return;
    {
      std::unique_lock lock(mutex_);
      done_changed_.wait_until(lock, deadline, [this] { return done_ == 2; });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_.get(), &one, sizeof one);
    out_thread_.join();
    err_thread_.join();
  }

  Stream stdout_;
  Stream stderr_;

 private:
  void read_into(const Fd& fd, Stream& stream) {
    drain(fd.get(), stop_.get(), stream);
    std::lock_guard lock(mutex_);
    ++done_;
    done_changed_.notify_all();
  }

  Fd out_, err_, stop_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  int done_ = 0;
  std::thread out_thread_, err_thread_;
};

// Every command running now, so that quitting can end them; and the one thread that reaps
// killed children slower to go than a task may wait.
class Running {
 public:
  static Running& get() {
    static Running running;
    return running;
  }

  // Starts `spawn` (which returns the new group's leader or -1) unless quitting has begun.
  template <class Spawn>
  std::optional<pid_t> start(Spawn&& spawn) {
    std::lock_guard lock(mutex_);
    if (ending_) return std::nullopt;
    const pid_t pid = spawn();
    if (pid > 0) groups_.insert(pid);
    return pid;
  }

  // The run of `group` is over: nothing of it is waited for any more.
  void finished(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
    changed_.notify_all();
  }

  // Reaps a killed child, waiting a bounded time; a child that will not go (stuck in the
  // kernel, or now owned by another user) is left to the reaper so the task can end.
  void reap_after_kill(pid_t pid) {
    const auto until = SteadyClock::now() + kReapWait;
    while (SteadyClock::now() < until) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    strays_.push_back(pid);
    if (reaping_) return;
    if (reaper_.joinable()) reaper_.join();  // ended, or about to: it found nothing left
    reaping_ = true;
    reaper_ = std::jthread([this](std::stop_token stop) { reap(stop); });
  }

  void end_all(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    ending_ = true;
    signal_all(SIGTERM);
    changed_.wait_for(lock, grace, [this] { return groups_.empty(); });
    signal_all(SIGKILL);
    changed_.wait_for(lock, grace, [this] { return groups_.empty(); });
    std::jthread reaper = std::move(reaper_);
    lock.unlock();
    // Ends the reaper's polling: once this process is gone, the system reaps what is left.
    reaper.request_stop();
  }

 private:
  ~Running() = default;

  void signal_all(int sig) {
    for (pid_t group : groups_) {
      ::kill(-group, sig);
      ::kill(group, sig);  // in case the group could not be signalled as a whole
    }
  }

  void reap(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mutex_);
        std::erase_if(strays_, [](pid_t pid) {
          int status = 0;
          const pid_t r = ::waitpid(pid, &status, WNOHANG);
          return r == pid || (r < 0 && errno != EINTR);
        });
        if (strays_.empty()) {
          reaping_ = false;
          return;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<pid_t> groups_;
  std::vector<pid_t> strays_;
  bool ending_ = false;
  bool reaping_ = false;
  std::jthread reaper_;
};

class SystemRunner final : public ProcessRunner {
 public:
  Result<Captured> run(const CommandLine& command, std::uint32_t timeout_secs) override {
    return spawn_capture(command, timeout_secs);
  }
};

}  // namespace

void end_running_commands() { Running::get().end_all(kEndGrace); }

ProcessRunner& system_runner() {
  static SystemRunner runner;
  return runner;
}

Result<Captured> spawn_capture(const CommandLine& command, std::uint32_t timeout_secs) {
  auto start_failed = [](int err) {
    return fail(fmt::format("Couldn't start the command: {}", os_error(err)));
  };
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return start_failed(errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return start_failed(errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return start_failed(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // Nothing else of ours reaches the command (descriptors opened without close-on-exec by
  // libraries included).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the time limit can stop everything the command started.
  posix_spawnattr_setpgroup(&attr, 0);
  // Signals as a fresh program expects them: none blocked, none ignored (with SIGPIPE ignored, a
  // writer whose reader has gone carries on with write errors instead of ending).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  Running& running = Running::get();
  const auto started = running.start([&] {
    rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
    return rc == 0 ? pid : -1;
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!started) return fail(std::string(kQuitting));
  if (rc != 0) return start_failed(rc);
  const ScopeExit done([&] { running.finished(pid); });
  out_write.reset();
  err_write.reset();

  Readers readers(std::move(out_read), std::move(err_read), std::move(stop));
  Captured captured;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(timeout_secs);
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      captured.wait_status = status;
      break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case the group could not be signalled as a whole
    running.reap_after_kill(pid);
    captured.timed_out = true;
    break;
  }
  readers.finish(SteadyClock::now() + kReaderGrace);

  captured.stdout_text = lossy_utf8(readers.stdout_.kept);
  captured.stderr_text = lossy_utf8(readers.stderr_.kept);
  captured.stdout_cut = readers.stdout_.cut;
  captured.stderr_cut = readers.stderr_.cut;
  return captured;
}

Outcome command_outcome(const Captured& captured, std::uint32_t timeout_secs) {
  // A stream that was cut has its real end among the dropped characters: nothing to trim.
  const std::string_view out = captured.stdout_cut > 0 ? std::string_view(captured.stdout_text)
                                                       : trim_end(captured.stdout_text);
  const std::string_view err = captured.stderr_cut > 0 ? std::string_view(captured.stderr_text)
                                                       : trim_end(captured.stderr_text);
  std::string combined;
  if (!out.empty() && !err.empty()) {
    combined = fmt::format("{}\n\n[stderr]\n{}", out, err);
  } else {
    combined = std::string(out.empty() ? err : out);
  }
  const std::uint64_t uncounted = captured.stdout_cut + captured.stderr_cut;

  Outcome outcome;
  if (captured.timed_out) {
    if (!combined.empty()) combined += '\n';
    combined += fmt::format("[Timed out after {}s; the command was stopped.]", timeout_secs);
    outcome.output = cap_text(combined, uncounted);
    outcome.error = fmt::format("Timed out after {}s.", timeout_secs);
    return outcome;
  }
  outcome.output = cap_text(combined, uncounted);
  const auto& status = captured.wait_status;
  if (status && WIFEXITED(*status)) outcome.exit_code = WEXITSTATUS(*status);
  outcome.ok = outcome.exit_code == 0;
  if (!outcome.ok) {
    outcome.error = fmt::format("The command exited with code {}.",
                                outcome.exit_code ? std::to_string(*outcome.exit_code) : "unknown");
  }
  return outcome;
}

CommandLine command_line(std::string_view command, bool admin) {
  if (admin) return CommandLine{kAdminHelper, {kShell, "-c", std::string(command)}};
  return CommandLine{kShell, {"-lc", std::string(command)}};
}

std::uint32_t time_limit(const Json& args) {
  const auto given = Args(args).count("timeout_s");
  if (!given) return kDefaultTimeoutSecs;
  if (*given == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*given, kMaxTimeoutSecs));
}

Outcome run_command(const Json& args, ProcessRunner& runner) {
  const Args a(args);
  const std::string command = a.text("command");
  if (command.empty()) return Outcome::fail("No command was given.");
  const std::uint32_t limit = time_limit(args);
  auto captured = runner.run(command_line(command, a.flag("admin")), limit);
  if (!captured) return Outcome::fail(captured.error().sentence);
  return command_outcome(*captured, limit);
}

}  // namespace kelo::computer_tasks
