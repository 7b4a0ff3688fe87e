// The voice files' unpacker over an archive held in memory: whatever the bytes, what it writes
// stays inside the destination, holds only plain files and folders, and never more bytes than
// the cap allows; a success counts exactly the files written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "voice/assets.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kCap = 1 << 20;

void require(bool ok) {
  if (!ok) std::abort();
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "kelo-fuzz-zip-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const fs::path root = scratch() / "root";
  const fs::path dest = root / "out";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);

  auto written = kelo::assets::extract(archive, dest, {}, kCap);

  std::uint64_t bytes = 0;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto status = entry.symlink_status();
    require(fs::is_regular_file(status) || fs::is_directory(status));
    const auto rel = entry.path().lexically_relative(dest);
    require(!rel.empty() && *rel.begin() != "..");
    if (fs::is_regular_file(status)) {
      bytes += entry.file_size();
      ++files;
    }
  }
  require(bytes <= kCap);
  if (written) require(*written == files);
  fs::remove_all(root, ec);
  return 0;
}
