#pragma once
// The health check: operating system, host, uptime, processor load, memory, disks and the
// processes that use the most processor time and memory. Figures come from a SystemSource
// (on Linux: /proc, /sys, /etc/os-release, uname and statvfs); the report is built from them
// by pure code, so tests can give it fixed figures.
//
// Blocking: the real source sleeps 200 ms between its two load samples. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "computer/computer_tasks.h"
#include "util/json.h"

namespace kelo::computer_tasks {

struct ProcessRow {
  std::string name;  // U+FFFD for invalid UTF-8
  std::uint32_t pid = 0;
  float cpu = 0;             // percent of one processor over the sampling interval
  std::uint64_t memory = 0;  // resident bytes
};

struct DiskInfo {
  std::string mount;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to the user
};

struct SystemFacts {
  std::string os;          // the kernel's name for the system ("Linux")
  std::string os_version;  // "Debian GNU/Linux 12 (bookworm)", else "12", else ""
  std::string hostname;
  std::uint64_t uptime_secs = 0;
  std::string cpu_model;
  std::uint64_t logical_cores = 0;
  std::optional<std::uint64_t> physical_cores;
  double usage_pct = 0;  // overall; may be NaN when it could not be measured
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t available_memory = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;
  std::vector<DiskInfo> disks;
  std::vector<ProcessRow> processes;
};

class SystemSource {
 public:
  virtual ~SystemSource() = default;
  // Takes both samples and everything else; never fails (what cannot be read stays empty).
  virtual SystemFacts sample() = 0;
};

// The machine itself, read from /proc and friends.
SystemSource& proc_system_source();

Outcome system_info(SystemSource& source);
Json proc_json(const ProcessRow& row);
// "0m", "1h 0m", "1d 1h".
std::string uptime_text(std::uint64_t secs);

// Also used by the device check-in.
std::string os_name();
std::string os_version();
std::string host_name();

}  // namespace kelo::computer_tasks
