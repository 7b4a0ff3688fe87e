#pragma once
// The log file: "kelo.log" in the log folder, the one sink behind util/log.h. Lines look like
//   2024-03-05T07:08:09Z WARN  kelo_desktop_lib: couldn't save prefs: Permission denied
// The program's own targets (those beginning with "kelo") pass from Warn, or from Info when
// KELO_DEBUG is exactly "1"; every other target passes from Warn. Past 1 MiB the file moves to
// kelo.log.1 (one older file is kept), and a file deleted meanwhile is recreated.
//
// Threads: any thread may log. A line is formatted before the file lock is taken; the lock
// covers the size check, the rotation, the reopening and the write, so lines never interleave.
// Nothing is buffered, and a failure loses at most the line being written.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/log.h"

namespace kelo::logfile {

inline constexpr std::uintmax_t kMaxBytes = 1'048'576;

// KELO_DEBUG exactly "1" selects Info; anything else, or unset, Warn.
log::Level level_for(const char* kelo_debug);

// "%Y-%m-%dT%H:%M:%SZ LEVEL target: message\n" with the level padded to five characters. Line
// breaks and other control or invisible characters in the target and message are escaped
// (text::escape_controls), so one record is always exactly one line.
std::string format_line(Clock::WallTime time, log::Level level, std::string_view target,
                        std::string_view message);

class FileLog final : public log::Sink {
 public:
  // `clock` gives the time stamps and must outlive the log.
  FileLog(log::Level level, std::filesystem::path path, const Clock& clock = Clock::system());
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  bool enabled(log::Level level, std::string_view target) const override;
  void write(log::Level level, std::string_view target, std::string_view message) override;
  // Nothing is buffered: takes the file lock and releases it.
  void flush();

  const std::filesystem::path& path() const { return path_; }

 private:
  const log::Level level_;
  const std::filesystem::path path_;
  const Clock& clock_;
  std::mutex mutex_;
  int fd_ = -1;  // none until the first line
};

// Creates the folder (failure ignored), builds the log for "kelo.log" in it with the level
// that KELO_DEBUG selects, installs it and raises the global level to Info. False, with nothing
// changed, when another sink was installed before.
bool init(const std::filesystem::path& folder);
bool init(const std::filesystem::path& folder, const char* kelo_debug, const Clock& clock);

}  // namespace kelo::logfile
