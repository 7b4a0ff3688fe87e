#pragma once
// The one logging interface of the program: a level, a target and a message. The sink behind
// it (the log file) is installed once at start-up; before that, and when none is installed,
// lines go nowhere. Any thread may log; the message is formatted before any lock is taken.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelo::log {

enum class Level { Error, Warn, Info, Debug, Trace };  // most severe first

// The program's own target; its modules log under "kelo_desktop_lib::<module>".
inline constexpr std::string_view kTarget = "kelo_desktop_lib";

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process's sink. Returns false (and drops `sink`) when one is installed already.
bool install(std::unique_ptr<Sink> sink);
// The most detailed level produced at all; raised to Info by the log file's installation.
void set_max_level(Level level);
Level max_level();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Info, target, format, std::forward<Args>(args)...);
}

// Tests only: replace the installed sink; nullptr removes it.
void set_sink_for_testing(std::shared_ptr<Sink> sink);

}  // namespace kelo::log
