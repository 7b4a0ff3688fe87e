#include "state/prefs_writer.h"

#include <utility>

#include "util/log.h"

namespace kelo::prefs {

Writer::Writer(std::filesystem::path path) : path_(std::move(path)) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Writer::save(Prefs prefs) {
  {
    std::lock_guard lock(mutex_);
    next_ = std::move(prefs);
    ++queued_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void Writer::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  changed_.wait(lock, [&] { return written_ >= target; });
}

void Writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return next_.has_value() || stopping_; });
    if (!next_) return;  // stopping with nothing left to write
    Prefs prefs = std::move(*next_);
    next_.reset();
    const std::uint64_t covers = queued_;
    lock.unlock();
    auto saved = prefs::save(path_, prefs);
    if (!saved) log::warn(log::kTarget, "couldn't save prefs: {}", saved.error().sentence);
    lock.lock();
    written_ = covers;
    changed_.notify_all();
  }
}

}  // namespace kelo::prefs
