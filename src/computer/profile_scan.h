#pragma once
// The profile scan: what the user works with, from names alone. The installed applications
// (the desktop entries of the XDG application folders), the names of the folders in the home
// folder and in the user's Desktop, Documents and Downloads folders, and which developer tools
// are on the search path. No file's contents are read. Blocking file-system work; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/computer_tasks.h"
#include "util/json.h"

namespace kelo::computer_tasks {

inline constexpr std::size_t kAppLimit = 300;
inline constexpr std::size_t kFolderNameLimit = 100;

// Where the scan looks; from the environment in the application, made by hand in tests.
struct ProfilePlaces {
  std::vector<std::filesystem::path> app_folders;  // folders holding "*.desktop" entries
  std::optional<std::filesystem::path> desktop;    // none: the user has no such folder
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> downloads;
  std::optional<std::string> search_path;  // PATH; none when not set
};

// XDG_DATA_DIRS and XDG_DATA_HOME (or their defaults) for applications, the user's folders
// as the XDG user-dirs file names them below `home` (else "Desktop", "Documents", "Downloads"),
// and PATH.
ProfilePlaces places_from_environment(const std::filesystem::path& home);

Outcome scan_profile(const std::filesystem::path& home, const ProfilePlaces& places);

// At most 100 names of sub-folders (not hidden, not links) in the order the system gave them,
// then sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);
// Whether a regular file of that name lies in a folder of `search_path` (":"-separated; an
// empty entry is the working folder).
bool on_path(std::string_view name, const std::optional<std::string>& search_path);
// {"code", "docker", "git", "node", "python"} mapped to on_path.
Json dev_tools(const std::optional<std::string>& search_path);

}  // namespace kelo::computer_tasks
