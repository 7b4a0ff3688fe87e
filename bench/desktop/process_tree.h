#pragma once
// A process and its descendants, and what they hold in memory, read from /proc: the desktop
// benchmarks count the web processes WebKit starts along with the program itself.

#include <sys/types.h>

#include <vector>

namespace kelo::bench {

struct Memory {
  long pss_kib = 0;
  long uss_kib = 0;  // Private_Clean + Private_Dirty
};

// `root` first, then every descendant, from /proc/*/stat.
std::vector<pid_t> tree(pid_t root);
// One process's share, from /proc/<pid>/smaps_rollup.
Memory memory_of(pid_t pid);
// The whole tree's.
Memory tree_memory(pid_t root);

}  // namespace kelo::bench
