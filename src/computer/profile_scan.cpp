#include "computer/profile_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "computer/text.h"

namespace kelo::computer_tasks {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEntrySuffix = ".desktop";

// The home folder as a place to list: a real, absolute folder other than "/".
bool usable_home(const fs::path& home) {
  if (home.empty() || !home.is_absolute()) return false;
  std::error_code ec;
  const fs::path c = fs::canonical(home, ec);
  return !ec && c != "/";
}

template <class Fn>
void for_each_entry(const fs::path& folder, Fn fn) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!fn(name)) break;
  }
  ::closedir(dir);
}

// A small regular file's text; empty when it is anything else (a named pipe would block).
std::string read_small_file(const fs::path& path) {
  constexpr std::size_t kLimit = 64 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    ssize_t n = 0;
    while (out.size() < kLimit &&
           ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback.
fs::path xdg_home(const char* variable, const fs::path& fallback) {
  auto v = env(variable);
  if (v && !v->empty() && fs::path(*v).is_absolute()) return *v;
  return fallback;
}

// XDG_DESKTOP_DIR="$HOME/Schreibtisch" and the like from user-dirs.dirs. Only folders inside the
// home folder are taken (the scan never lists folders elsewhere); a folder set to the home
// folder itself means the user turned it off.
std::optional<std::optional<fs::path>> user_dir(const std::string& dirs, std::string_view key,
                                                const fs::path& home) {
  std::istringstream lines(dirs);
  std::string line;
  std::optional<std::optional<fs::path>> found;
  while (std::getline(lines, line)) {
    std::string_view l = trim(line);
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    std::string_view v = l.substr(key.size() + 1);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    if (v == "$HOME" || v == "$HOME/") {
      found = std::optional<fs::path>();
    } else if (v.starts_with("$HOME/")) {
      const fs::path rest(std::string(v.substr(6)));
      found = rest.is_absolute() ? std::optional<fs::path>() : std::optional<fs::path>(home / rest);
    }
  }
  return found;
}

}  // namespace

ProfilePlaces places_from_environment(const fs::path& home) {
  ProfilePlaces places;
  auto dirs = env("XDG_DATA_DIRS");
  std::string system_dirs = dirs && !dirs->empty() ? *dirs : "/usr/local/share/:/usr/share/";
  std::istringstream parts(system_dirs);
  for (std::string part; std::getline(parts, part, ':');)
    if (!part.empty() && fs::path(part).is_absolute())
      places.app_folders.push_back(fs::path(part) / "applications");
  places.app_folders.push_back(xdg_home("XDG_DATA_HOME", home / ".local/share") / "applications");

  const std::string user_dirs =
      read_small_file(xdg_home("XDG_CONFIG_HOME", home / ".config") / "user-dirs.dirs");
  auto pick = [&](std::string_view key, const char* fallback) -> std::optional<fs::path> {
    if (auto configured = user_dir(user_dirs, key, home)) return *configured;
    return home / fallback;
  };
  places.desktop = pick("XDG_DESKTOP_DIR", "Desktop");
  places.documents = pick("XDG_DOCUMENTS_DIR", "Documents");
  places.downloads = pick("XDG_DOWNLOAD_DIR", "Downloads");
  places.search_path = env("PATH");
  return places;
}

Outcome scan_profile(const fs::path& home, const ProfilePlaces& places) {
  std::vector<std::string> apps;
  for (const fs::path& folder : places.app_folders) {
    for_each_entry(folder, [&](std::string_view raw) {
      const std::string name = lossy_utf8(raw);
      if (name.size() > kEntrySuffix.size() && name.ends_with(kEntrySuffix))
        apps.push_back(name.substr(0, name.size() - kEntrySuffix.size()));
      return true;
    });
  }
  std::sort(apps.begin(), apps.end());
  apps.erase(std::unique(apps.begin(), apps.end()), apps.end());
  if (apps.size() > kAppLimit) apps.resize(kAppLimit);

  // Without a real home folder there is nothing of the user's to list (the working folder of a
  // program started at login is "/").
  const bool home_ok = usable_home(home);
  auto names = [&](const std::optional<fs::path>& folder) {
    if (!home_ok || !folder) return std::vector<std::string>{};
    return folder_names(*folder);
  };
  Json folders{{"desktop", names(places.desktop)},
               {"documents", names(places.documents)},
               {"downloads", names(places.downloads)},
               {"home", names(home_ok ? std::optional<fs::path>(home) : std::nullopt)}};

  std::string output = fmt::format(
      "Profile scan: {} app name(s), folder names and dev tools (names only, no file contents).",
      apps.size());
  return Outcome::success(std::move(output), Json{{"apps", std::move(apps)},
                                                  {"dev_tools", dev_tools(places.search_path)},
                                                  {"folders", std::move(folders)},
                                                  {"recent_files", Json::array()}});
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for_each_entry(folder, [&](std::string_view raw) {
    const std::string name = lossy_utf8(raw);
    if (name.starts_with('.')) return true;
    struct stat st {};
    if (::lstat((folder / std::string(raw)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    names.push_back(name);
    return names.size() < kFolderNameLimit;
  });
  std::sort(names.begin(), names.end());
  return names;
}

bool on_path(std::string_view name, const std::optional<std::string>& search_path) {
  if (!search_path) return false;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = search_path->find(':', from);
    const std::string folder =
        search_path->substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    const fs::path candidate =
        folder.empty() ? fs::path(std::string(name)) : fs::path(folder) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

Json dev_tools(const std::optional<std::string>& search_path) {
  Json tools = Json::object();
  for (const char* tool : {"code", "docker", "git", "node", "python"})
    tools[tool] = on_path(tool, search_path);
  return tools;
}

}  // namespace kelo::computer_tasks
