#pragma once
// Saves the preferences off the caller's thread: a save flushes the file to disk, which must not
// hold up the main thread. Saves queued faster than the disk takes them are merged: the file
// always ends at the latest preferences, and never goes back to an older state.
//
// Threads: `save` and `flush` from any thread. The writer's own thread starts with the first
// save and ends with the writer, after writing what is still queued.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "state/prefs.h"

namespace kelo::prefs {

class Writer {
 public:
  explicit Writer(std::filesystem::path path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `prefs` for the file and returns at once. A failed save is logged
  // ("couldn't save prefs: {}").
  void save(Prefs prefs);
  // Waits until every save queued before the call has reached the file.
  void flush();

 private:
  void run();

  const std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Prefs> next_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelo::prefs
