#pragma once
// The custom appearance the signed-in server gives the desktop: its record, the character files
// the page loads by name and version, and the icon. Downloads are kept for the life of the
// process in one cache, so the page can ask again without a new download.
//
// Threads: the commands run as tasks on the async runtime, several at once; the cache lock is
// held only for one lookup with its copy or one insertion, never across a download.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo {
class AppState;
}

namespace kelo::appearance {

inline constexpr std::size_t kIconLimit = 1'049'600;    // 1 MiB + 1 KiB
inline constexpr std::size_t kFileLimit = 22'020'096;   // 21 MiB
inline constexpr std::size_t kCacheLimit = 50'331'648;  // 48 MiB in all
inline constexpr std::string_view kInvalidFile = "Invalid character file.";

// 1 to 64 ASCII letters and digits.
bool valid_version(std::string_view version);
// 1 to 100 bytes, no leading dot, no control character, none of / \ < > : " | ? *.
bool valid_name(std::string_view name);

// The cache keys of an icon and of a character file. The two kinds never share a key, also
// for a character file named "icon".
std::string icon_key(std::string_view version);
std::string file_key(std::string_view version, std::string_view name);

// A copy of the bytes under `key`. Before an insertion that would bring the total above
// kCacheLimit, the whole cache is emptied (a single larger entry is still kept, alone).
void remember(const std::string& key, std::string bytes);
std::optional<std::string> cached(const std::string& key);
// The sum of the cached lengths, and emptying the cache (tests).
std::size_t cached_bytes();
void forget_all();

// The server's appearance record as received.
Result<Json> fetch(AppState& state);
// The icon of `version`, from the cache or the server, also set as the main window's icon; for a
// missing or invalid version, no bytes and the default icon back on the main window.
Result<std::string> icon(AppState& state, const std::optional<std::string>& version);
// A character file, from the cache or the server.
Result<std::string> file(AppState& state, std::string_view name, std::string_view version);

}  // namespace kelo::appearance
