#include "computer/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "computer/text.h"
#include "platform/platform.h"

namespace kelo::computer_tasks {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNetwork = "Network and device paths are not permitted.";
constexpr std::string_view kProtected =
    "Credential files and private application data are protected.";
constexpr std::string_view kUnavailable = "That path is unavailable.";
constexpr std::string_view kNoHome = "The home folder is unavailable.";
constexpr std::string_view kOutside =
    "This path is outside the permitted files or contains protected data.";

// Compared after full lower-casing.
constexpr std::string_view kProtectedNames[] = {
    ".ssh", ".aws", ".env", ".kube", ".azure", ".gnupg", ".netrc", ".npmrc", "id_rsa", ".pypirc",
    "cookies", "appdata", "library", "keychain", "id_ecdsa", ".kelo_key", "keychains", "login data",
    "id_ed25519", "credentials", "local state", "tokens.json", "secrets.json", ".git-credentials",
    "credential manager",
    // Where Linux desktops keep credentials and private application data: most programs'
    // settings and tokens (.config, .local, .cache), browser and mail profiles, certificate
    // stores, password stores, registry logins, database passwords and the keyring files.
    ".config", ".local", ".cache", ".mozilla", ".thunderbird", ".pki", ".password-store", ".docker",
    ".pgpass", "keyrings",
    // This application's own data and log folders (its preferences hold the device key),
    // wherever the XDG variables put them.
    platform::kIdentifier};

constexpr std::string_view kProtectedSuffixes[] = {".pem", ".key", ".p12", ".pfx"};

bool is_protected_name(std::string_view raw) {
  if (raw.empty() || raw == "/" || raw == "." || raw == "..") return false;
  const std::string name = lower(lossy_utf8(raw));
  for (std::string_view p : kProtectedNames)
    if (name == p) return true;
  if (name.starts_with(".env.")) return true;
  for (std::string_view suffix : kProtectedSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

// The part of `path` below `base` when `path` begins with `base` component by component.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

std::optional<fs::path> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

fs::path resolve_path(std::string_view text, const fs::path& home) {
  std::string_view trimmed = trim(text);
  if (trimmed == "~") return home;
  if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) return home / trimmed.substr(2);
  return fs::path(std::string(trimmed));
}

Result<fs::path> check_path(std::string_view text, const fs::path& home) {
  // Without a real home folder there is nothing to confine the path to: the working folder of a
  // program started at login is "/", which would permit every file.
  if (home.empty() || !home.is_absolute()) return fail(std::string(kNoHome));
  if (text.starts_with("\\\\?\\")) text.remove_prefix(4);
  if (text.starts_with("\\\\") || text.starts_with("//") ||
      text.find("://") != std::string_view::npos)
    return fail(std::string(kNetwork));
  // A name that the system would cut at its first NUL byte is not the path that was checked.
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kUnavailable));

  const fs::path p = resolve_path(text, home);
  if (auto rest = below(p, home); rest && is_protected(*rest)) return fail(std::string(kProtected));

  const auto c = real_path(p);
  if (!c) return fail(std::string(kUnavailable));
  const auto h = real_path(home);
  if (!h || *h == "/") return fail(std::string(kNoHome));
  const auto rest = below(*c, *h);
  if (!rest || is_protected(*rest)) return fail(std::string(kOutside));

  return *c;
}

namespace {

// The same walk for kernels without openat2: one component at a time, none of them a link.
int walk_beneath(int dir, const fs::path& rest, int flags) {
  int at = ::dup(dir);
  if (at < 0) return -1;
  auto part = rest.begin();
  while (part != rest.end()) {
    auto next = std::next(part);
    const bool last = next == rest.end();
    const int opened =
        ::openat(at, part->c_str(), last ? flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(at);
    errno = saved;
    if (opened < 0) return -1;
    at = opened;
    part = next;
  }
  if (rest.empty()) {
    const int opened = ::openat(at, ".", flags);
    const int saved = errno;
    ::close(at);
    errno = saved;
    return opened;
  }
  return at;
}

}  // namespace

int open_beneath(const fs::path& path, const fs::path& home, int flags) {
  const auto h = real_path(home);
  if (!h) return -1;
  const auto rest = below(path, *h);
  if (!rest || rest->is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  const int dir = ::open(h->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  flags |= O_CLOEXEC | O_NOFOLLOW;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string relative = rest->empty() ? std::string(".") : rest->native();
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = walk_beneath(dir, *rest, flags);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

bool is_protected(const fs::path& path) {
  for (const auto& part : path)
    if (is_protected_name(part.native())) return true;
  return false;
}

std::string display(const fs::path& path) { return lossy_utf8(path.native()); }

}  // namespace kelo::computer_tasks
