#pragma once
// The file tasks: read one text file, list one folder, find names below a folder. All three
// are confined to the home folder by the path guard (paths.h) and kept small by hard limits:
// 204,800 bytes of text, 500 listed entries, 200 matches, 7 folder levels.
// Blocking file-system work on the caller's thread; nothing shared.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "computer/computer_tasks.h"
#include "util/json.h"

namespace kelo::computer_tasks {

inline constexpr std::size_t kReadLimitBytes = 204'800;
inline constexpr std::size_t kListLimit = 500;
inline constexpr std::size_t kMatchLimit = 200;
inline constexpr unsigned kSearchDepth = 7;

Outcome read_file(const Json& args, const std::filesystem::path& home);
Outcome list_files(const Json& args, const std::filesystem::path& home);
Outcome find_files(const Json& args, const std::filesystem::path& home);

// Whether a lower-cased name matches a lower-cased pattern as find_files decides: "*" stands
// for any run of characters, without it the name must contain the pattern.
bool name_matches(std::string_view pattern, std::string_view name);

}  // namespace kelo::computer_tasks
