// The preferences reader on a real file: whatever the bytes, start-up gets preferences; what it
// read saves and reads back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "state/prefs.h"

namespace {

namespace fs = std::filesystem;
namespace prefs = kelo::prefs;

void require(bool ok) {
  if (!ok) std::abort();
}

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "kelo-fuzz-prefs-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path path = folder() / "state.json";
  std::error_code ec;
  fs::remove(folder() / "state.json.bad", ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  prefs::Prefs loaded = prefs::load(path);
  require(prefs::save(path, loaded).ok());
  require(prefs::load(path) == loaded);
  return 0;
}
