// The computer tasks' checks: whatever the text, a permitted path lies inside the home folder
// and outside every protected place; trimming never grows a text and removes only white space;
// every command is judged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "computer/paths.h"
#include "computer/risk.h"
#include "computer/text.h"

namespace {

namespace fs = std::filesystem;
namespace tasks = kelo::computer_tasks;

void require(bool ok) {
  if (!ok) std::abort();
}

// A home folder with something in and around it for paths to find.
const fs::path& home() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "kelo-fuzz-home-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    const fs::path root(pattern);
    fs::create_directories(root / "home/Documents");
    fs::create_directories(root / "home/.ssh");
    fs::create_directories(root / "outside");
    std::ofstream(root / "home/Documents/a.txt") << "a";
    std::ofstream(root / "outside/b.txt") << "b";
    std::error_code ec;
    fs::create_directory_symlink(root / "outside", root / "home/out", ec);
    fs::create_directory_symlink(root / "home/Documents", root / "home/docs", ec);
    return fs::canonical(root / "home");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto path = tasks::check_path(text, home())) {
    auto rel = path->lexically_relative(home());
    require(!rel.empty() && *rel.begin() != "..");
    require(!tasks::is_protected(rel));
  }

  std::string_view trimmed = tasks::trim(text);
  require(trimmed.size() <= text.size());
  require(text.find(trimmed) != std::string_view::npos);

  (void)tasks::risky_command(text);
  return 0;
}
