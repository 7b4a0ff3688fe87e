#include "computer/file_tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "computer/args.h"
#include "computer/paths.h"
#include "computer/text.h"

namespace kelo::computer_tasks {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadBlock = 8'192;
constexpr std::size_t kReadReserve = 65'536;

// Folder names the search never enters, compared lower-cased.
constexpr std::string_view kSkippedFolders[] = {
    "tmp",          "temp",         "caches",
    "windows",      "appdata",      "library",
    "node_modules", "$recycle.bin", "system volume information"};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class Dir {
 public:
  // Takes over `fd`, an open folder (-1: none).
  explicit Dir(int fd) : dir_(fd < 0 ? nullptr : ::fdopendir(fd)) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  bool open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry's name other than "." and ".."; none at the end or on a read error.
  std::optional<std::string> next() {
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(dir_);
      if (entry == nullptr) return std::nullopt;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      return std::string(name);
    }
  }

 private:
  DIR* dir_;
};

// Anything but a regular file or a folder: opening a named pipe waits for a writer and a device
// may do anything when opened, so they are refused before (and again after) opening.
bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

std::string not_regular(const std::string& shown) {
  return fmt::format("{} isn't a regular file, so Kelo won't read it.", shown);
}

std::optional<std::string> rfc3339_seconds(const timespec& t) {
  std::tm tm{};
  if (::gmtime_r(&t.tv_sec, &tm) == nullptr) return std::nullopt;
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Depth-first search of `dir` (shown as `folder`) for names that match `pattern`; appends full
// paths to `matches` and is true when it stopped because kMatchLimit matches were held.
// Folders are opened from their parent's descriptor without following links, so a folder
// swapped for a link during the search is not entered.
bool find_lowered(Dir& dir, const fs::path& folder, std::string_view pattern, unsigned depth,
                  std::vector<std::string>& matches) {
  if (depth == kSearchDepth || matches.size() >= kMatchLimit) return matches.size() >= kMatchLimit;
  while (auto raw = dir.next()) {
    if (matches.size() >= kMatchLimit) return true;
    const std::string name = lossy_utf8(*raw);
    if (is_protected(fs::path(*raw))) continue;
    const fs::path full = folder / *raw;
    struct stat st {};
    if (::fstatat(dir.fd(), raw->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
      continue;
    const std::string lowered = lower(name);
    if (name_matches(pattern, lowered)) matches.push_back(display(full));
    if (!S_ISDIR(st.st_mode) || name.starts_with('.')) continue;
    bool skipped = false;
    for (std::string_view s : kSkippedFolders) skipped = skipped || lowered == s;
    if (skipped) continue;
    Dir sub(::openat(dir.fd(), raw->c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (sub.open() && find_lowered(sub, full, pattern, depth + 1, matches)) return true;
  }
  return false;
}

}  // namespace

Outcome read_file(const Json& args, const fs::path& home) {
  const std::string text = Args(args).text("path");
  if (text.empty()) return Outcome::fail("No file path was given.");
  auto checked = check_path(text, home);
  if (!checked) return Outcome::fail(checked.error().sentence);
  const fs::path& path = *checked;
  const std::string shown = display(path);

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && is_special(st.st_mode))
    return Outcome::fail(not_regular(shown));
  // Non-blocking, so that a file swapped for a pipe after the test above cannot hang the task;
  // opened from the home folder without following links, so a link appearing anywhere on the
  // checked path is refused too.
  Fd fd(open_beneath(path, home, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0)
    return Outcome::fail(fmt::format("Couldn't open {}: {}", shown, os_error(errno)));
  if (::fstat(fd.get(), &st) == 0 && is_special(st.st_mode))
    return Outcome::fail(not_regular(shown));

  std::string buffer;
  buffer.reserve(kReadReserve);
  char block[kReadBlock];
  bool truncated = false;
  while (true) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::fail(fmt::format("Couldn't read {}: {}", shown, os_error(errno)));
    }
    if (n == 0) break;
    buffer.append(block, static_cast<std::size_t>(n));
    if (buffer.size() > kReadLimitBytes) {
      buffer.resize(kReadLimitBytes);
      truncated = true;
      break;
    }
  }
  if (buffer.find('\0') != std::string::npos)
    return Outcome::fail(
        fmt::format("{} looks like a binary file, so Kelo won't read it as text.", shown));

  std::string output = lossy_utf8(buffer);
  if (truncated)
    output += fmt::format("\n[Only the first {} KB are shown.]", kReadLimitBytes / 1024);
  return Outcome::success(
      std::move(output), Json{{"bytes", buffer.size()}, {"path", shown}, {"truncated", truncated}});
}

Outcome list_files(const Json& args, const fs::path& home) {
  const std::string text = Args(args).text("path");
  if (text.empty()) return Outcome::fail("No folder path was given.");
  auto checked = check_path(text, home);
  if (!checked) return Outcome::fail(checked.error().sentence);
  const fs::path& folder = *checked;
  const std::string shown = display(folder);

  errno = 0;
  Dir dir(open_beneath(folder, home, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  if (!dir.open())
    return Outcome::fail(fmt::format("Couldn't open {}: {}", shown, os_error(errno)));
  Json entries = Json::array();
  bool truncated = false;
  while (auto raw = dir.next()) {
    const fs::path full = folder / *raw;
    // The guard hides protected names, broken links and links leading out.
    if (!check_path(full.native(), home)) continue;
    if (entries.size() >= kListLimit) {
      truncated = true;
      break;
    }
    Json entry{
        {"kind", "file"}, {"modified", nullptr}, {"name", lossy_utf8(*raw)}, {"size", nullptr}};
    struct stat st {};
    if (::fstatat(dir.fd(), raw->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const bool is_dir = S_ISDIR(st.st_mode);
      entry["kind"] = is_dir ? "dir" : "file";
      if (!is_dir) entry["size"] = static_cast<std::uint64_t>(st.st_size);
      if (auto modified = rfc3339_seconds(st.st_mtim)) entry["modified"] = *modified;
    }
    entries.push_back(std::move(entry));
  }
  std::string output = fmt::format("{} item(s) in {}{}", entries.size(), shown,
                                   truncated ? fmt::format(" (first {} shown)", kListLimit) : "");
  return Outcome::success(
      std::move(output),
      Json{{"entries", std::move(entries)}, {"path", shown}, {"truncated", truncated}});
}

Outcome find_files(const Json& args, const fs::path& home) {
  const Args a(args);
  const std::string pattern = a.text("pattern");
  if (pattern.empty()) return Outcome::fail("No search pattern was given.");
  const std::string where = a.text("path");
  const fs::path start = where.empty() ? home : resolve_path(where, home);
  auto checked = check_path(start.native(), home);
  if (!checked) return Outcome::fail(checked.error().sentence);
  const std::string base = display(*checked);

  std::vector<std::string> matches;
  bool truncated = false;
  if (Dir dir(open_beneath(*checked, home, O_RDONLY | O_DIRECTORY | O_NONBLOCK)); dir.open())
    truncated = find_lowered(dir, *checked, lower(lossy_utf8(pattern)), 0, matches);
  std::string output =
      fmt::format("{} match(es) for \"{}\" under {}{}", matches.size(), pattern, base,
                  truncated ? fmt::format(" (first {} shown)", kMatchLimit) : "");
  return Outcome::success(std::move(output), Json{{"base", base},
                                                  {"matches", std::move(matches)},
                                                  {"pattern", pattern},
                                                  {"truncated", truncated}});
}

bool name_matches(std::string_view pattern, std::string_view name) {
  if (pattern.find('*') == std::string_view::npos)
    return name.find(pattern) != std::string_view::npos;
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t star = pattern.find('*', from);
    pieces.push_back(pattern.substr(
        from, star == std::string_view::npos ? std::string_view::npos : star - from));
    if (star == std::string_view::npos) break;
    from = star + 1;
  }
  std::size_t pos = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    if (i == 0) {  // the pattern does not begin with "*": the piece starts the name
      if (!name.starts_with(piece)) return false;
      pos = piece.size();
    } else if (i + 1 == pieces.size()) {  // nor end with it: the piece ends the name
      if (!name.substr(pos).ends_with(piece)) return false;
      pos = name.size();
    } else {
      const std::size_t found = name.find(piece, pos);
      if (found == std::string_view::npos) return false;
      pos = found + piece.size();
    }
  }
  return true;
}

}  // namespace kelo::computer_tasks
