#include "state/logfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>

#include "util/text.h"

namespace kelo::logfile {
namespace {

const char* level_name(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return "WARN";
    case log::Level::Info:
      return "INFO";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
  }
  return "";
}

std::optional<std::uintmax_t> size_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

log::Level level_for(const char* kelo_debug) {
  return kelo_debug != nullptr && std::string_view(kelo_debug) == "1" ? log::Level::Info
                                                                      : log::Level::Warn;
}

std::string format_line(Clock::WallTime time, log::Level level, std::string_view target,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // A field that holds a line break (a server-chosen id, a file name) would forge a line.
  return fmt::format("{} {:<5} {}: {}\n", stamp, level_name(level), text::escape_controls(target),
                     text::escape_controls(message));
}

FileLog::FileLog(log::Level level, std::filesystem::path path, const Clock& clock)
    : level_(level), path_(std::move(path)), clock_(clock) {}

FileLog::~FileLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLog::enabled(log::Level level, std::string_view target) const {
  log::Level threshold = target.substr(0, 4) == "kelo" ? level_ : log::Level::Warn;
  return static_cast<int>(level) <= static_cast<int>(threshold);
}

void FileLog::write(log::Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  const std::string line = format_line(clock_.wall_now(), level, target, message);

  std::lock_guard lock(mutex_);
  auto size = size_at(path_);
  if (fd_ < 0 || !size || *size > kMaxBytes) {
    size = size_at(path_);
    if (size && *size > kMaxBytes) {
      std::filesystem::path older = path_;
      older.replace_extension(".log.1");
      (void)::rename(path_.c_str(), older.c_str());
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  if (fd_ >= 0) write_all(fd_, line);
}

void FileLog::flush() { std::lock_guard lock(mutex_); }

bool init(const std::filesystem::path& folder) {
  return init(folder, std::getenv("KELO_DEBUG"), Clock::system());
}

bool init(const std::filesystem::path& folder, const char* kelo_debug, const Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto sink = std::make_unique<FileLog>(level_for(kelo_debug), folder / "kelo.log", clock);
  if (!log::install(std::move(sink))) return false;
  log::set_max_level(log::Level::Info);
  return true;
}

}  // namespace kelo::logfile
