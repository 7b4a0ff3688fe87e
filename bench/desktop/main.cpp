// Whole-process measurements of the desktop side, run by hand under a display:
//   scripts/test-env build/dev/bench/desktop/kelo-desktop-bench [runs]
// For each way of running the web views (one shared web process or one per window; painting in
// software or with the GPU) it starts the desktop demo with its three windows (main shown,
// overlay and splash hidden) and prints
//   - the time from exec to the main page's load-finished, and
//   - the resident memory (PSS) of the whole process tree once the three pages have loaded.
// Not a test: it asserts nothing.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;
  std::set<std::string> seen;
};

Child start(std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads output until a line equal to `line` has been seen (now or before).
bool wait_line(Child& c, const std::string& line, Clock::time_point deadline) {
  for (;;) {
    for (auto pos = c.buffer.find('\n'); pos != std::string::npos; pos = c.buffer.find('\n')) {
      c.seen.insert(c.buffer.substr(0, pos));
      c.buffer.erase(0, pos + 1);
    }
    if (c.seen.count(line)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[512];
    ssize_t n = read(c.out, chunk, sizeof chunk);
    if (n <= 0) return false;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The process and all its descendants, from /proc/*/stat.
std::vector<pid_t> tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close_paren = text.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(text.substr(close_paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value;
      return value;
    }
    rollup.ignore(1 << 12, '\n');
  }
  return 0;
}

struct Variant {
  const char* name;
  std::vector<std::string> flags;
};

struct Sample {
  double load_ms;
  double pss_mib;
  int processes;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const Variant variants[] = {
      {"shared web process, software painting", {}},
      {"web process per window, software painting", {"--separate-processes"}},
      {"shared web process, GPU painting", {"--gpu"}},
      {"web process per window, GPU painting", {"--separate-processes", "--gpu"}},
  };
  std::printf("desktop demo: %s\nruns per variant: %d (medians shown)\n\n", KELO_DEMO, runs);
  std::printf("%-44s %14s %12s %10s\n", "variant", "exec->load ms", "PSS MiB", "processes");
  for (const auto& v : variants) {
    std::vector<double> load, pss;
    int processes = 0;
    for (int r = 0; r < runs; ++r) {
      std::vector<std::string> args{KELO_DEMO, "--id=com.voruvudezivev.kelo.bench" + std::to_string(getpid())};
      args.insert(args.end(), v.flags.begin(), v.flags.end());
      auto t0 = Clock::now();
      Child c = start(args);
      auto deadline = t0 + 60s;
      bool ok = wait_line(c, "loaded main", deadline);
      auto t1 = Clock::now();
      ok = ok && wait_line(c, "ready", deadline) && wait_line(c, "loaded overlay", deadline) &&
           wait_line(c, "loaded splash", deadline);
      if (ok) {
        std::this_thread::sleep_for(2s);  // let the pages settle
        long total = 0;
        auto pids = tree(c.pid);
        for (pid_t pid : pids) total += pss_kib(pid);
        load.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        pss.push_back(total / 1024.0);
        processes = static_cast<int>(pids.size());
      } else {
        std::fprintf(stderr, "%s: run %d did not load its pages\n", v.name, r + 1);
      }
      kill(c.pid, SIGTERM);
      waitpid(c.pid, nullptr, 0);
      close(c.out);
    }
    std::printf("%-44s %14.0f %12.1f %10d\n", v.name, median(load), median(pss), processes);
    std::fflush(stdout);
  }
  return 0;
}
