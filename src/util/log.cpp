#include "util/log.h"

#include <atomic>
#include <mutex>

namespace kelo::log {
namespace {

std::mutex g_install_mutex;
std::atomic<std::shared_ptr<Sink>> g_sink;  // logging never waits for installation
std::atomic<int> g_max_level{static_cast<int>(Level::Warn)};

std::shared_ptr<Sink> current() { return g_sink.load(); }

}  // namespace

bool install(std::unique_ptr<Sink> sink) {
  std::lock_guard lock(g_install_mutex);
  if (current()) return false;
  g_sink.store(std::shared_ptr<Sink>(std::move(sink)));
  return true;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load()); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load()) return false;
  auto sink = current();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto sink = current()) sink->write(level, target, message);
}

void set_sink_for_testing(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_install_mutex);
  g_sink.store(std::move(sink));
}

}  // namespace kelo::log
