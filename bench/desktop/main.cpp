// Whole-process measurements of the desktop side, run by hand under a display:
//   scripts/test-env build/release/bench/desktop/kelo-desktop-bench [rounds]
//   scripts/test-env build/release/bench/desktop/kelo-desktop-bench --variants [runs]
// By default it compares Kelo's desktop (the demo with the configuration's main and overlay
// windows, main shown) with the smallest WebKitGTK program showing the same built page (served
// on a scheme of its own, with the same sign-in view), in interleaved rounds after one warm-up
// round, and prints the medians of
//   - the time from exec to the main window's first frame drawn after its page loaded (what a
//     person sees) and to the page's load-finished,
//   - the memory of the whole process tree once the pages have settled: USS (the pages private
//     to the tree; what the program itself costs) beside PSS (which moves with whatever else
//     runs on the machine),
// and Kelo's figure over the peer's. A round in which the peer's window holds fewer than 16
// colours (a blank page: the peer did not draw the page) is left out and said so.
// --variants compares the ways of running the web views (shared or per-window web process,
// software or GPU painting). Not a test: it asserts nothing.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_tree.h"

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
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[512];
    ssize_t n = read(c.out, chunk, sizeof chunk);
    if (n <= 0) return false;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

using kelo::bench::Memory;
using kelo::bench::memory_of;
using kelo::bench::tree;
using kelo::bench::tree_memory;

long pss_kib(pid_t pid) { return memory_of(pid).pss_kib; }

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

// The number after `prefix` on the first line that starts with it, or -1 when none came before
// `deadline`.
long wait_number(Child& c, const std::string& prefix, Clock::time_point deadline) {
  for (;;) {
    for (auto pos = c.buffer.find('\n'); pos != std::string::npos; pos = c.buffer.find('\n')) {
      c.seen.insert(c.buffer.substr(0, pos));
      c.buffer.erase(0, pos + 1);
    }
    for (const auto& line : c.seen) {
      if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
    char chunk[512];
    ssize_t n = read(c.out, chunk, sizeof chunk);
    if (n <= 0) return -1;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

constexpr long kDrawnColours = 16;

struct Program {
  const char* name = "";
  std::vector<std::string> args;
  bool counts_colours = false;
  std::vector<double> painted, loaded, pss, uss, colours;
};

// One start of `p`: exec to "loaded main" and "painted main", then the tree's memory after the
// pages settled. False when it did not get there within a minute.
bool measure(Program& p, bool keep) {
  auto t0 = Clock::now();
  Child c = start(p.args);
  auto deadline = t0 + 60s;
  bool ok = wait_line(c, "loaded main", deadline);
  auto loaded = Clock::now();
  ok = ok && wait_line(c, "painted main", deadline);
  auto painted = Clock::now();
  if (ok) {
    std::this_thread::sleep_for(3s);  // the other windows' pages load and settle
    Memory m = tree_memory(c.pid);
    if (p.counts_colours) {
      long colours = wait_number(c, "colours ", Clock::now() + 10s);
      if (keep) p.colours.push_back(static_cast<double>(colours));
      if (colours < kDrawnColours) {
        std::fprintf(stderr, "%s: its window holds %ld colours: the page was not drawn\n", p.name,
                     colours);
        ok = keep = false;
      }
    }
    if (keep) {
      p.loaded.push_back(std::chrono::duration<double, std::milli>(loaded - t0).count());
      p.painted.push_back(std::chrono::duration<double, std::milli>(painted - t0).count());
      p.pss.push_back(m.pss_kib / 1024.0);
      p.uss.push_back(m.uss_kib / 1024.0);
    }
  }
  kill(c.pid, SIGTERM);
  waitpid(c.pid, nullptr, 0);
  close(c.out);
  return ok;
}

int compare(int rounds) {
  Program kelo;
  kelo.name = "Kelo desktop (demo: main, overlay)";
  kelo.args = {KELO_DEMO, "--no-splash",
               "--id=com.voruvudezivev.kelo.bench" + std::to_string(getpid())};
  Program minimal;
  minimal.name = "smallest WebKitGTK program";
  minimal.args = {KELO_MINIMAL, KELO_PAGE_DIR};
  minimal.counts_colours = true;
  std::printf("page: %s\nrounds: %d after one warm-up, interleaved (medians shown)\n\n",
              KELO_PAGE_DIR, rounds);
  for (int r = 0; r <= rounds; ++r) {
    for (Program* p : {&kelo, &minimal}) {
      if (!measure(*p, r > 0)) std::fprintf(stderr, "%s: round %d did not paint\n", p->name, r);
    }
  }
  std::printf("%-34s %16s %14s %10s %10s\n", "program", "exec->painted ms", "exec->load ms",
              "USS MiB", "PSS MiB");
  for (Program* p : {&kelo, &minimal})
    std::printf("%-34s %16.0f %14.0f %10.1f %10.1f\n", p->name, median(p->painted),
                median(p->loaded), median(p->uss), median(p->pss));
  auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    return median(b) > 0 ? median(a) / median(b) : 0.0;
  };
  std::printf("%-34s %16.2f %14.2f %10.2f %10.2f\n", "ratio, Kelo / smallest",
              ratio(kelo.painted, minimal.painted), ratio(kelo.loaded, minimal.loaded),
              ratio(kelo.uss, minimal.uss), ratio(kelo.pss, minimal.pss));
  std::printf("\nthe smallest program's window held %.0f colours (median; a blank page has 1)\n",
              median(minimal.colours));
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "--variants")
    return compare(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const Variant variants[] = {
      {"shared web process, software painting", {}},
      {"web process per window, software painting", {"--separate-processes"}},
      {"shared web process, GPU painting", {"--gpu"}},
      {"web process per window, GPU painting", {"--separate-processes", "--gpu"}},
  };
  std::printf("desktop demo: %s\nruns per variant: %d (medians shown)\n\n", KELO_DEMO, runs);
  std::printf("%-44s %14s %12s %10s %14s\n", "variant", "exec->load ms", "PSS MiB", "processes",
              "PSS / first");
  double first_pss = 0;
  for (const auto& v : variants) {
    std::vector<double> load, pss;
    int processes = 0;
    for (int r = 0; r < runs; ++r) {
      std::vector<std::string> args{KELO_DEMO,
                                    "--id=com.voruvudezivev.kelo.bench" + std::to_string(getpid())};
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
    if (first_pss == 0) first_pss = median(pss);
    std::printf("%-44s %14.0f %12.1f %10d %14.2f\n", v.name, median(load), median(pss), processes,
                first_pss > 0 ? median(pss) / first_pss : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
