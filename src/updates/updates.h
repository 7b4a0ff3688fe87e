#pragma once
// Updating Kelo in place from a signed release. The release manifest for this operating system
// and processor names the newest version, the package's address and its signature; the package
// is a tar archive of the per-user install folder, signed with minisign, whose trusted comment
// names the version (scripts/package-update writes "kelo VERSION"). It is downloaded with
// progress shown to the page, verified against the key compiled into this copy, unpacked beside
// the install folder and swapped in with one rename; then Kelo restarts into it. A failure at
// any step leaves the running install as it was.
//
// An update and a meeting never overlap: an install is refused while a meeting starts, records
// or is saved, and is given up when one started during the download (the meeting side refuses
// to start while `Updates::installing` is set). A reset is refused during an install.
//
// Threads: the commands run as tasks on the async runtime; the download blocks its worker and
// ends within about a second once `Updates::stopping` is set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/subsystems.h"
#include "state/update_state.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo::updates {

inline constexpr std::string_view kManifestPath =
    "/storage/v1/object/public/kelo-releases/desktop/updates/{{target}}-{{arch}}.json";
// A file in the install folder that marks it as one Kelo may replace (a copy installed by the
// system's package manager, or a build folder, has none).
inline constexpr std::string_view kInstallMarker = ".kelo-install";
// The program in the install folder, started again after the swap.
inline constexpr std::string_view kProgram = "kelo";

inline constexpr std::string_view kAlreadyInstalling = "An update is already being installed.";
inline constexpr std::string_view kMeetingBefore =
    "Finish saving your meeting before updating Kelo.";
inline constexpr std::string_view kUpToDate = "Kelo is already up to date.";
inline constexpr std::string_view kMeetingDuring =
    "A meeting started during download. Finish it before updating.";
inline constexpr std::string_view kNotReplaceable =
    "This copy of Kelo can't update itself. Install the new version from the Kelo website.";

// The settings of this copy, for the entry to build `Updates` with: the compiled-in key and
// version, this machine's architecture, and the running program's folder as the install folder
// when it holds kInstallMarker.
Settings defaults();

// The manifest address: the store, kManifestPath with its two placeholders left as they are,
// and "?check=" the whole minutes since the Unix epoch (0 before it), so it changes each minute.
std::string endpoint(std::string_view store, Clock::WallTime now);

// A newer release, as the manifest names it.
struct Release {
  std::string version;
  std::string url;
  std::string signature;  // the text of the package's minisign signature file
};

// -1, 0 or 1 as semantic version `a` is older than, the same as or newer than `b`; none when
// either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// One check against the manifest of `updates.settings`: a newer release, or none (also for 204
// No Content). It gives up once `updates.stopping` is set.
Result<std::optional<Release>> check(platform::App& app, const Updates& updates);

// The command bodies. `install` answers only on failure: on success the application restarts.
// It refuses while `meetings` is busy (the restart would end the recording) and while `updates`
// says another install runs; it gives up its download once `updates.stopping` is set.
Result<std::optional<std::string>> check_update(platform::App& app, const Updates& updates);
Status install_update(platform::App& app, MeetingControl& meetings, Updates& updates);

// Removes what an interrupted install left beside `install_dir`: its staging folders
// (".{name}.update-XXXXXX", also with ".old"). Run at start, before any install; blocking file
// work, off the main thread. Gives how many were removed.
std::size_t remove_stale_staging(const std::filesystem::path& install_dir);

// Unpacks a verified package beside `install_dir` and swaps it in with one rename; the old
// install is removed afterwards. On failure the old install is left as it was.
Status install_package(std::string_view package, const std::filesystem::path& install_dir);

}  // namespace kelo::updates
