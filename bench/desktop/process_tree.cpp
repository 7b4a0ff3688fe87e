#include "process_tree.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace kelo::bench {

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

Memory memory_of(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Memory m;
  while (rollup >> key) {
    long value = 0;
    if (key == "Pss:") {
      rollup >> value;
      m.pss_kib = value;
    } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
      rollup >> value;
      m.uss_kib += value;
    }
    rollup.ignore(1 << 12, '\n');
  }
  return m;
}

Memory tree_memory(pid_t root) {
  Memory total;
  for (pid_t pid : tree(root)) {
    Memory m = memory_of(pid);
    total.pss_kib += m.pss_kib;
    total.uss_kib += m.uss_kib;
  }
  return total;
}

}  // namespace kelo::bench
