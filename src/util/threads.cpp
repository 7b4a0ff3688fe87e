#include "util/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "util/log.h"

namespace kelo::threads {
namespace {

std::atomic<std::thread::id> g_main{};

}  // namespace

void set_main_thread(std::thread::id id) { g_main.store(id); }

bool on_main_thread() {
  const std::thread::id main = g_main.load();
  return main != std::thread::id() && main == std::this_thread::get_id();
}

void blocking_call(std::string_view what) {
  if (!on_main_thread()) return;
#ifndef NDEBUG
  log::error(log::kTarget, "blocking call on the main thread: {}", what);
  std::fprintf(stderr, "kelo: blocking call on the main thread: %.*s\n",
               static_cast<int>(what.size()), what.data());
  std::abort();
#else
  static std::mutex mutex;
  static std::set<std::string, std::less<> > reported;
  std::lock_guard lock(mutex);
  if (reported.emplace(what).second)
    log::warn(log::kTarget, "blocking call on the main thread: {}", what);
#endif
}

}  // namespace kelo::threads
