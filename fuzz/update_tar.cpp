// The update package's tar unpacker: whatever the archive, nothing is written outside the target
// folder, and what an accepted archive leaves there is only folders and regular files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "updates/tar.h"

namespace {

namespace fs = std::filesystem;

void require(bool ok) {
  if (!ok) std::abort();
}

// One scratch folder per process: "into" is the target; anything else appearing beside it, or
// above it, was written outside.
const fs::path& scratch() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "kelo-fuzz-tar-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  const fs::path root = scratch() / "jail";
  const fs::path into = root / "into";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(into);

  const bool ok = kelo::tar::unpack(archive, into).ok();

  std::size_t beside = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    (void)e;
    ++beside;
  }
  require(beside == 1);  // only "into"
  for (const auto& e : fs::directory_iterator(scratch())) require(e.path() == root);
  if (ok) {
    for (auto it = fs::recursive_directory_iterator(into); it != fs::recursive_directory_iterator();
         ++it) {
      const auto status = it->symlink_status();
      require(fs::is_regular_file(status) || fs::is_directory(status));
    }
  }
  fs::remove_all(root, ec);
  return 0;
}
