#pragma once
// What the wake and voice-file tests share: ZIP archives made in memory, an installed runtime
// with the manifest that accepts it, and the fake speech runtimes the tests build.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "voice/assets.h"

namespace kelo::testing {

struct ZipEntry {
  ZipEntry(std::string name_in, std::string data_in = {}, std::optional<mode_t> mode = {},
           bool directory_in = false, bool store_in = false)
      : name(std::move(name_in)),
        data(std::move(data_in)),
        unix_mode(mode),
        directory(directory_in),
        store(store_in) {}
  std::string name;
  std::string data;
  std::optional<mode_t> unix_mode;  // e.g. S_IFLNK | 0777 for a link
  bool directory = false;
  bool store = false;  // no compression (large files)
};
std::string make_zip(const std::vector<ZipEntry>& entries);

std::filesystem::path fake_runtime();               // the full fake libvosk.so
std::filesystem::path fake_runtime_no_find_word();  // without vosk_model_find_word
std::filesystem::path fake_runtime_no_reset();      // without vosk_recognizer_reset

// The runtime archive of `library` ("vosk-linux-test/libvosk.so").
std::string runtime_archive(const std::filesystem::path& library);

// A manifest whose two entries are `runtime` and `model` archives served at `base_url`
// ("{base}/runtime.zip", "{base}/model.zip").
assets::Manifest manifest_for(const std::string& runtime, const std::string& model,
                              const std::string& base_url = "http://127.0.0.1:9");

// Installs `library` as the voice folder `root`'s runtime, as a finished download would leave
// it (the folder, the kept archive, the marker), and a fake model with `words` (one a line) and
// `files` (name → content) in it with its marker. Returns the manifest that accepts them.
assets::Manifest install_voice_files(
    const std::filesystem::path& root, const std::filesystem::path& library,
    const std::string& words, const std::vector<std::pair<std::string, std::string>>& files = {});

}  // namespace kelo::testing
