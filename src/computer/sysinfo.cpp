#include "computer/sysinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "computer/text.h"

namespace kelo::computer_tasks {
namespace {

using namespace std::chrono_literals;

constexpr auto kSampleInterval = 200ms;
constexpr std::size_t kTopProcesses = 10;
constexpr std::size_t kMaxSystemFile = 4 << 20;

std::optional<std::string> read_system_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  while (out.size() < kMaxSystemFile) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
  std::uint64_t cores = 0;
};

CpuTimes read_cpu_times() {
  CpuTimes out;
  auto stat = read_system_file("/proc/stat");
  if (!stat) return out;
  for_each_line(*stat, [&](std::string_view line) {
    auto f = split_ws(line);
    if (f.empty() || !f[0].starts_with("cpu")) return;
    if (f[0] != "cpu") {
      ++out.cores;
      return;
    }
    // user nice system idle iowait irq softirq steal (guest time is inside user and nice)
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) out.total += to_u64(f[i]);
    if (f.size() > 4) out.idle += to_u64(f[4]);
    if (f.size() > 5) out.idle += to_u64(f[5]);
  });
  return out;
}

struct ProcSample {
  std::string name;
  std::uint64_t ticks = 0;
  std::uint64_t memory = 0;
};

std::map<std::uint32_t, ProcSample> read_processes() {
  std::map<std::uint32_t, ProcSample> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string base = fmt::format("/proc/{}", name);
    auto stat = read_system_file((base + "/stat").c_str());
    if (!stat) continue;
    // "pid (comm) state ...": the name may itself hold spaces and parentheses.
    const std::size_t open = stat->find('(');
    const std::size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcSample row;
    row.name = lossy_utf8(std::string_view(*stat).substr(open + 1, close - open - 1));
    auto fields = split_ws(std::string_view(*stat).substr(close + 1));
    if (fields.size() > 12) row.ticks = to_u64(fields[11]) + to_u64(fields[12]);  // utime + stime
    if (auto statm = read_system_file((base + "/statm").c_str())) {
      auto m = split_ws(*statm);
      if (m.size() > 1) row.memory = to_u64(m[1]) * page;
    }
    out.emplace(static_cast<std::uint32_t>(to_u64(name)), std::move(row));
  }
  ::closedir(dir);
  return out;
}

std::string cpu_model() {
  auto info = read_system_file("/proc/cpuinfo");
  if (!info) return {};
  std::string model;
  for_each_line(*info, [&](std::string_view line) {
    if (!model.empty() || !line.starts_with("model name")) return;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      model = std::string(trim(lossy_utf8(line.substr(colon + 1))));
  });
  return model;
}

std::optional<std::uint64_t> physical_cores() {
  std::set<std::pair<std::string, std::string>> cores;
  DIR* dir = ::opendir("/sys/devices/system/cpu");
  if (dir == nullptr) return std::nullopt;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with("cpu") || name.size() < 4 || name[3] < '0' || name[3] > '9') continue;
    const std::string topology = fmt::format("/sys/devices/system/cpu/{}/topology/", name);
    auto package = read_system_file((topology + "physical_package_id").c_str());
    auto core = read_system_file((topology + "core_id").c_str());
    if (package && core) cores.emplace(std::string(trim(*package)), std::string(trim(*core)));
  }
  ::closedir(dir);
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

void read_memory(SystemFacts& facts) {
  auto info = read_system_file("/proc/meminfo");
  if (!info) return;
  std::map<std::string, std::uint64_t, std::less<>> kb;
  for_each_line(*info, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = split_ws(line.substr(colon + 1));
    if (!f.empty()) kb[std::string(line.substr(0, colon))] = to_u64(f[0]);
  });
  auto get = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto it = kb.find(key);
    if (it == kb.end()) return std::nullopt;
    return it->second * 1024;
  };
  facts.total_memory = get("MemTotal").value_or(0);
  facts.available_memory = get("MemAvailable")
                               .value_or(get("MemFree").value_or(0) + get("Buffers").value_or(0) +
                                         get("Cached").value_or(0));
  facts.used_memory = facts.total_memory - std::min(facts.total_memory, facts.available_memory);
  facts.swap_total = get("SwapTotal").value_or(0);
  facts.swap_used = facts.swap_total - std::min(facts.swap_total, get("SwapFree").value_or(0));
}

// Mount points in /proc/self/mounts write space, tab, line feed and backslash as octal.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// File systems that are not disks, and those whose statvfs may wait for ever on a lost server
// or a stuck user-space daemon (network and FUSE file systems): the health check must end.
bool is_disk(std::string_view device, std::string_view mount, std::string_view type) {
  static constexpr std::string_view kPseudo[] = {
      "proc",     "sysfs",      "devtmpfs",   "devpts",    "tmpfs",    "ramfs",
      "cgroup",   "cgroup2",    "securityfs", "pstore",    "debugfs",  "tracefs",
      "configfs", "fusectl",    "mqueue",     "hugetlbfs", "autofs",   "binfmt_misc",
      "bpf",      "rpc_pipefs", "nsfs",       "efivarfs",  "squashfs", "selinuxfs",
      "nfsd",     "nfs",        "nfs4",       "cifs",      "smb3",     "smbfs",
      "9p",       "ceph",       "glusterfs",  "afs",       "sshfs",    "fuse"};
  for (std::string_view p : kPseudo)
    if (type == p) return false;
  if (type.starts_with("fuse.")) return false;
  for (std::string_view prefix : {"/proc", "/sys", "/dev", "/run"}) {
    if (mount == prefix || (mount.starts_with(prefix) && mount[prefix.size()] == '/'))
      return mount.starts_with("/run/media/");
  }
  return device.starts_with('/') || type == "overlay" || type == "zfs" || type == "btrfs";
}

std::vector<DiskInfo> read_disks() {
  std::vector<DiskInfo> out;
  auto mounts = read_system_file("/proc/self/mounts");
  if (!mounts) return out;
  std::set<std::string> seen_devices;
  for_each_line(*mounts, [&](std::string_view line) {
    auto f = split_ws(line);
    if (f.size() < 3) return;
    const std::string device = unescape_mount(f[0]);
    const std::string mount = unescape_mount(f[1]);
    if (!is_disk(device, mount, f[2])) return;
    // A device mounted again (bind mounts, sub-volumes) is one disk.
    if (!seen_devices.insert(device).second) return;
    struct statvfs vfs {};
    if (::statvfs(mount.c_str(), &vfs) != 0) return;
    out.push_back(DiskInfo{lossy_utf8(mount),
                           static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                           static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize});
  });
  return out;
}

std::uint64_t read_uptime() {
  auto text = read_system_file("/proc/uptime");
  if (!text) return 0;
  return to_u64(*text);
}

// The value of KEY in an os-release file, unquoted.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    if (found || !line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
      return;
    std::string_view v = trim(line.substr(key.size() + 1));
    std::string value;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char quote = v.front();
      v = v.substr(1, v.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
    } else {
      value = std::string(v);
    }
    found = value;
  });
  return found;
}

class ProcSource final : public SystemSource {
 public:
  SystemFacts sample() override {
    SystemFacts facts;
    const auto cpu1 = read_cpu_times();
    const auto procs1 = read_processes();
    const auto t1 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kSampleInterval);
    const auto cpu2 = read_cpu_times();
    const auto procs2 = read_processes();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    read_memory(facts);

    facts.cpu_model = cpu_model();
    facts.logical_cores = cpu2.cores;
    facts.physical_cores = physical_cores();
    const double total = static_cast<double>(cpu2.total) - static_cast<double>(cpu1.total);
    const double idle = static_cast<double>(cpu2.idle) - static_cast<double>(cpu1.idle);
    facts.usage_pct =
        total > 0 ? (total - idle) / total * 100.0 : std::numeric_limits<double>::quiet_NaN();

    const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& [pid, now] : procs2) {
      ProcessRow row{now.name, pid, 0.0F, now.memory};
      auto before = procs1.find(pid);
      if (before != procs1.end() && now.ticks >= before->second.ticks && seconds > 0 &&
          ticks_per_second > 0)
        row.cpu = static_cast<float>(static_cast<double>(now.ticks - before->second.ticks) /
                                     ticks_per_second / seconds * 100.0);
      facts.processes.push_back(std::move(row));
    }
    facts.disks = read_disks();
    facts.os = os_name();
    facts.os_version = os_version();
    facts.hostname = host_name();
    facts.uptime_secs = read_uptime();
    return facts;
  }
};

double round_tenth(double x) { return std::round(x * 10.0) / 10.0; }

// Highest first; a value that does not compare sorts as the lowest.
double sort_key(double x) { return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x; }

}  // namespace

SystemSource& proc_system_source() {
  static ProcSource source;
  return source;
}

std::string os_name() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  const std::string_view raw = u.sysname;
  return lossy_utf8(raw) == raw ? std::string(raw) : std::string();
}

std::string os_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = read_system_file(path);
    if (!text) continue;
    const std::string valid = lossy_utf8(*text);
    if (auto pretty = os_release_value(valid, "PRETTY_NAME"); pretty && !pretty->empty())
      return *pretty;
    if (auto version = os_release_value(valid, "VERSION_ID"); version && !version->empty())
      return *version;
    return {};
  }
  return {};
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return lossy_utf8(buf);
}

std::string uptime_text(std::uint64_t s) {
  if (s >= 86'400) return fmt::format("{}d {}h", s / 86'400, (s % 86'400) / 3'600);
  if (s >= 3'600) return fmt::format("{}h {}m", s / 3'600, (s % 3'600) / 60);
  return fmt::format("{}m", s / 60);
}

Json proc_json(const ProcessRow& row) {
  const double cpu = row.cpu;
  return Json{{"cpu_pct", std::isfinite(cpu) ? Json(round_tenth(cpu)) : Json(nullptr)},
              {"memory_mb", row.memory / 1'048'576},
              {"name", row.name},
              {"pid", row.pid}};
}

Outcome system_info(SystemSource& source) {
  SystemFacts f = source.sample();

  std::vector<ProcessRow> rows = f.processes;
  std::stable_sort(rows.begin(), rows.end(), [](const ProcessRow& a, const ProcessRow& b) {
    return sort_key(a.cpu) > sort_key(b.cpu);
  });
  Json by_cpu = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < kTopProcesses; ++i)
    by_cpu.push_back(proc_json(rows[i]));
  // Equal memory keeps the processor order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProcessRow& a, const ProcessRow& b) { return a.memory > b.memory; });
  Json by_memory = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < kTopProcesses; ++i)
    by_memory.push_back(proc_json(rows[i]));

  Json disks = Json::array();
  for (const DiskInfo& d : f.disks)
    disks.push_back(
        Json{{"free_bytes", d.free_bytes}, {"mount", d.mount}, {"total_bytes", d.total_bytes}});

  Json data{
      {"cpu", Json{{"logical_cores", f.logical_cores},
                   {"model", f.cpu_model},
                   {"physical_cores", f.physical_cores ? Json(*f.physical_cores) : Json(nullptr)},
                   {"usage_pct",
                    std::isfinite(f.usage_pct) ? Json(round_tenth(f.usage_pct)) : Json(nullptr)}}},
      {"disks", std::move(disks)},
      {"hostname", f.hostname},
      {"memory", Json{{"available_bytes", f.available_memory},
                      {"swap_total_bytes", f.swap_total},
                      {"swap_used_bytes", f.swap_used},
                      {"total_bytes", f.total_memory},
                      {"used_bytes", f.used_memory}}},
      {"os", f.os},
      {"os_version", f.os_version},
      {"top_processes_by_cpu", std::move(by_cpu)},
      {"top_processes_by_memory", std::move(by_memory)},
      {"uptime_secs", f.uptime_secs},
  };

  // The summary's percentage is the measured value written without decimals (ties to even).
  char usage[64];
  std::snprintf(usage, sizeof usage, "%.0f", f.usage_pct);
  std::string output =
      fmt::format("{} {} on {}. Up {}. CPU {}% ({} cores). Memory {} of {} used. {} disk(s).", f.os,
                  f.os_version, f.hostname, uptime_text(f.uptime_secs), usage, f.logical_cores,
                  human_size(f.used_memory), human_size(f.total_memory), f.disks.size());
  return Outcome::success(std::move(output), std::move(data));
}

}  // namespace kelo::computer_tasks
