#pragma once
// The updater's record: where updates come from and go to, and whether one is being installed,
// for those who must not overlap with one: the start of a meeting refuses while it is set, and
// so does a reset. The entry makes the one record with the updater's settings and gives it to
// the updater, the meeting recorder and the shell (`Subsystems::updates`). Header-only, so that
// any subsystem can read it without linking the updater.
//
// Thread-safe: the settings never change after construction; the flags are atomics.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace kelo::updates {

// The update store: a static file store that serves the manifests and packages.
inline constexpr std::string_view kStore = "https://releases.voruvudezivev.com";

// Where updates come from and go to. The entry builds them with `updates::defaults()`; tests
// give their own.
struct Settings {
  std::string store{kStore};
  std::string public_key;             // minisign public-key file, or its base64
  std::filesystem::path install_dir;  // empty: this copy cannot update itself
  std::string target = "linux";
  std::string arch;  // "x86_64", "aarch64", ...
  std::string current_version;
  std::chrono::milliseconds timeout{60'000};
};

struct Updates {
  // The default settings: no key and no install folder, so this copy never replaces itself.
  Updates() = default;
  explicit Updates(Settings given) : settings(std::move(given)) {}

  const Settings settings{};
  std::atomic<bool> installing{false};  // set by one install, cleared when it fails
  std::atomic<bool> stopping{false};    // the application is ending: downloads give up
};

}  // namespace kelo::updates
