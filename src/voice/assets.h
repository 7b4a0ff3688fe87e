#pragma once
// The voice files: the speech runtime and the speech model that the wake phrase needs, fetched
// once into the voice folder ("vosk" in the application-data folder), checked against digests
// compiled into the program, and unpacked there.
//
// Layout of the voice folder: "runtime" (the runtime's shared libraries), "model" (every file
// of the model), one marker ".{dir}.ok" per entry holding its digest (written last, once the
// entry is whole), and "runtime-verified.zip" (the runtime archive as downloaded and checked,
// against which the installed libraries are checked again before every load).
//
// Threads: every function does blocking file work; call them off the main thread. They keep
// no state of their own, so any thread may call them at the same time for different folders.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo::assets {

// One archive to fetch. All fields are fixed texts of the build.
struct Asset {
  std::string label;   // named in progress stages and messages: "speech engine"
  std::string url;     // https address of the published archive
  std::string sha256;  // digest of the whole archive, 64 lower-case hexadecimal characters
  std::string dir;     // its folder under the voice folder, also in its marker's name
  std::vector<std::string> keep;  // file-name endings to unpack (lower case); empty: every file
};
using Manifest = std::vector<Asset>;

inline constexpr std::string_view kRuntimeDir = "runtime";
inline constexpr std::string_view kModelDir = "model";
inline constexpr std::string_view kVerifiedArchive = "runtime-verified.zip";
// The runtime's shared library inside the runtime folder.
inline constexpr std::string_view kRuntimeLibrary = "libvosk.so";

// The most an archive may unpack to, all its files together.
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

// The build's two entries in download order: the speech engine, then the speech model.
const Manifest& manifest();

// ".{dir}.ok"
std::string marker_name(std::string_view dir);

// Two lower-case hexadecimal digits per byte of the SHA-256 digest.
std::string sha256_hex(std::string_view bytes);

// Every entry's marker exists in `root` (any kind of entry) and "runtime-verified.zip" there is
// a regular file.
bool ready(const std::filesystem::path& root, const Manifest& entries = manifest());

// Checks the installed runtime against "runtime-verified.zip" in the runtime folder's parent:
// the archive's digest must be the build's, and every library in it must be installed unchanged.
Status verify_runtime(const std::filesystem::path& runtime_dir,
                      const Manifest& entries = manifest());

// Unpacks a ZIP archive held in memory into `dest`, leaving out the archive's top folder and,
// when `keep` is not empty, every file whose lower-cased path ends with none of its texts.
// Entries that climb out of `dest`, have absolute names, or are links, devices or other special
// files are refused with "unsafe path in archive: {name}", a second entry unpacking to the same
// file with "repeated name in archive: {name}". Each file is streamed to disk and must hold
// exactly the size its entry declares; the files together hold at most `max_bytes`. A failure
// leaves what was written.
Result<std::size_t> extract(std::string_view archive, const std::filesystem::path& dest,
                            const std::vector<std::string>& keep,
                            std::uint64_t max_bytes = kMaxUnpackedBytes);

// Installs one checked archive into `root`/`entry.dir` so that a crash at any point leaves
// either the old folder or none, never a part of the new one: the files are unpacked into a
// temporary folder beside it and flushed to disk, the entry's marker is removed, and the
// temporary folder is renamed into place. The marker is not written here.
Result<std::size_t> install(std::string_view archive, const std::filesystem::path& root,
                            const Asset& entry);

}  // namespace kelo::assets
