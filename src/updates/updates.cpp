#include "updates/updates.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "client/http.h"
#include "client/url.h"
#include "config/config.h"
#include "platform/platform.h"
#include "state/subsystems.h"
#include "updates/minisign.h"
#include "updates/tar.h"
#include "util/log.h"
#include "util/version.h"

template <>
struct kelo::json::Record<kelo::updates::Release> {
  using R = kelo::updates::Release;
  static constexpr auto fields = std::tuple{
      json::field("version", &R::version),
      json::field("url", &R::url),
      json::field("signature", &R::signature),
  };
};

namespace kelo::updates {

namespace {

constexpr std::string_view kCheckFailed =
    "Could not check for updates. Check your connection and try again. {}";
constexpr std::string_view kStoreUnreachable =
    "Could not check for updates: {}. Check your connection and try again.";
constexpr std::string_view kPackageUnreachable =
    "Could not download the update: {}. Check your connection and try again.";
// The manifest is a few lines of JSON.
constexpr std::size_t kManifestLimit = 1024 * 1024;
// Far above any real package; a store that sends more is not serving Kelo.
constexpr std::size_t kPackageLimit = 512u * 1024 * 1024;

// ---- HTTP ---------------------------------------------------------------------------------

struct Fetched {
  long status = 0;
  std::string body;
};

// A GET over the program's one transfer that blocks the calling worker, at most `limit` bytes
// of body; it ends within a slice once `stopping` is set. Stores hand packages out through
// redirects, which are followed only to https; the signature, not the address, is trusted.
Result<Fetched, api::TransferError> get(
    const std::string& url, std::chrono::milliseconds timeout, const std::atomic<bool>& stopping,
    std::size_t limit,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_progress) {
  api::Request::Settings settings;
  settings.url = url;
  settings.timeout = timeout;
  settings.connect_timeout = timeout;
  settings.max_redirects = 5;
  settings.still_wanted = [&stopping] { return !stopping.load(); };
  auto sent = api::Request(std::move(settings)).send();
  if (!sent) return unexpected(std::move(sent).error());
  Fetched out;
  out.status = sent->status();
  const auto total = sent->content_length();
  auto read = sent->receive(limit, [&](std::string_view piece) {
    out.body.append(piece);
    if (on_progress && out.status == 200) on_progress(out.body.size(), total);
    return true;
  });
  if (!read) return unexpected(std::move(read).error());
  return out;
}

// The failure of a transfer of `what` ("the release manifest", "the update package"): the HTTP
// client's text goes to the log detail only.
Failure transfer_failure(const api::TransferError& e, std::string_view what,
                         std::string_view sentence) {
  switch (e.kind) {
    case api::TransferError::Kind::Abandoned:
      return Failure{"Kelo is closing.", {}};
    case api::TransferError::Kind::TooLarge:
      return Failure{fmt::format("{} is larger than Kelo allows.", what), {}};
    case api::TransferError::Kind::Stalled:
    case api::TransferError::Kind::Failed:
      break;
  }
  return Failure{fmt::format(fmt::runtime(sentence), api::plain_reason(e)), e.text};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// ---- versions -----------------------------------------------------------------------------

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata does not order
  std::string_view core = text.substr(0, text.find('-'));
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      auto dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

// ---- install ------------------------------------------------------------------------------

// Whether one of the comment's words is exactly `version` ("kelo 0.3.0").
bool names_version(std::string_view comment, std::string_view version) {
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == version) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return false;
}

Status fail_errno(std::string_view what) {
  return fail(fmt::format("Kelo couldn't install the update: {} ({})", what, std::strerror(errno)));
}

}  // namespace

Settings defaults() {
  Settings s;
  s.public_key = config::app_config().updater.pubkey;
  s.current_version = std::string(kVersion);
  utsname u{};
  if (uname(&u) == 0) s.arch = u.machine;
#ifdef KELO_UPDATER_TEST_HOOKS
  // Debug builds only, for trying an update end to end against the fake server: another store
  // and the key of test packages. A release build trusts its own store and key alone.
  if (const char* store = std::getenv("KELO_UPDATE_STORE"); store && *store) s.store = store;
  if (const char* key = std::getenv("KELO_UPDATE_KEY"); key && *key) {
    std::ifstream in(key, std::ios::binary);
    s.public_key.assign(std::istreambuf_iterator<char>(in), {});
  }
#endif
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto folder = program.parent_path();
    if (std::filesystem::is_regular_file(folder / kInstallMarker, ec)) s.install_dir = folder;
  }
  return s;
}

std::string endpoint(std::string_view store, Clock::WallTime now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const long long minutes = seconds < 0 ? 0 : seconds / 60;
  std::string base(store);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}{}?check={}", base, kManifestPath, minutes);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  if (va->pre.empty() || vb->pre.empty()) return cmp(vb->pre.empty(), va->pre.empty()) * -1;
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    auto na = number(va->pre[i]);
    auto nb = number(vb->pre[i]);
    if (na && nb) {
      if (int c = cmp(*na, *nb)) return c;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers order before others
    } else if (int c = va->pre[i].compare(vb->pre[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(va->pre.size(), vb->pre.size());
}

Result<std::optional<Release>> check(platform::App& app, const Updates& updates) {
  const Settings& s = updates.settings;
  std::string address = endpoint(s.store, app.clock().wall_now());
  address = replace_all(replace_all(address, "{{target}}", s.target), "{{arch}}", s.arch);
  if (!api::url::parse(address).url)
    return fail("Kelo's update address isn't valid.", fmt::format("manifest address {}", address));

  auto fetched = get(address, s.timeout, updates.stopping, kManifestLimit, nullptr);
  if (!fetched)
    return unexpected(transfer_failure(fetched.error(), "The release manifest", kStoreUnreachable));
  if (fetched->status == 204) return std::optional<Release>();
  if (fetched->status != 200)
    return fail(
        fmt::format(kCheckFailed, fmt::format("The update store answered {}.", fetched->status)));
  auto release = json::read_text<Release>(fetched->body);
  if (!release)
    return fail(fmt::format(kCheckFailed, fmt::format("The release manifest can't be read: {}",
                                                      release.error().sentence)));
  auto newer = compare_versions(release->version, s.current_version);
  if (!newer)
    return fail(fmt::format(kCheckFailed, "The release manifest names no valid version."));
  if (*newer <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(release).value());
}

Result<std::optional<std::string>> check_update(platform::App& app, const Updates& updates) {
  auto release = check(app, updates);
  if (!release) return unexpected(std::move(release).error());
  if (!*release) return std::optional<std::string>();
  return std::optional<std::string>((*release)->version);
}

std::size_t remove_stale_staging(const std::filesystem::path& install_dir) {
  if (install_dir.empty()) return 0;
  const std::string prefix = "." + install_dir.filename().string() + ".update-";
  std::error_code ec;
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(install_dir.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string_view suffix = std::string_view(name).substr(prefix.size());
    if (suffix.ends_with(".old")) suffix.remove_suffix(4);
    // Exactly mkdtemp's six characters, and a real folder (a link is not followed).
    if (suffix.size() != 6 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    std::error_code gone;
    std::filesystem::remove_all(entry.path(), gone);
    if (gone) {
      log::warn(log::kTarget, "update: couldn't remove {}: {}", entry.path().string(),
                gone.message());
      continue;
    }
    log::info(log::kTarget, "update: removed {} left by an interrupted install",
              entry.path().string());
    ++removed;
  }
  return removed;
}

Status install_package(std::string_view package, const std::filesystem::path& install_dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(install_dir, ec)) return fail(std::string(kNotReplaceable));
  const auto parent = install_dir.parent_path();
  std::string pattern =
      (parent / ("." + install_dir.filename().string() + ".update-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return fail_errno("no room beside the install folder");
  const std::filesystem::path staging = pattern;
  auto discard = [&staging] {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
  };

  if (auto unpacked = tar::unpack(package, staging); !unpacked) {
    discard();
    return unpacked;
  }
  if (!std::filesystem::is_regular_file(staging / kProgram, ec) ||
      std::filesystem::is_symlink(staging / kProgram, ec) ||
      ::access((staging / kProgram).c_str(), X_OK) != 0) {
    discard();
    return fail("The update package is damaged.", "no program at the package's root");
  }
  // The new install must be recognised as replaceable by the next update too.
  if (int fd = ::open((staging / kInstallMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      fd >= 0)
    ::close(fd);
  ::chmod(staging.c_str(), 0755);

  // One rename swaps the two folders: a reader sees the old install or the new one, never a mix.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      auto failed = fail_errno("the new files couldn't be put in place");
      discard();
      return failed;
    }
    // A file system without the exchange: move the old install aside, then the new one in,
    // putting the old one back when that fails.
    auto aside = staging;
    aside += ".old";
    if (::rename(install_dir.c_str(), aside.c_str()) != 0) {
      auto failed = fail_errno("the old files couldn't be moved");
      discard();
      return failed;
    }
    if (::rename(staging.c_str(), install_dir.c_str()) != 0) {
      auto failed = fail_errno("the new files couldn't be put in place");
      (void)::rename(aside.c_str(), install_dir.c_str());
      discard();
      return failed;
    }
    std::filesystem::remove_all(aside, ec);
    return ok_status();
  }
  // The old install now lives under the staging name.
  std::filesystem::remove_all(staging, ec);
  if (ec)
    log::warn(log::kTarget, "update: the old install stays at {}: {}", staging.string(),
              ec.message());
  return ok_status();
}

Status install_update(platform::App& app, MeetingControl& meetings, Updates& updates) {
  if (updates.installing.exchange(true)) return fail(std::string(kAlreadyInstalling));
  auto failed = [&updates](Failure f) -> Status {
    updates.installing = false;
    return unexpected(std::move(f));
  };
  // `busy` also covers a meeting that is still starting: its recording would die in the restart.
  if (meetings.busy(app)) return failed(Failure{std::string(kMeetingBefore), {}});

  auto release = check(app, updates);
  if (!release) return failed(std::move(release).error());
  if (!*release) return failed(Failure{std::string(kUpToDate), {}});
  const Release& r = **release;
  const Settings& s = updates.settings;
  if (s.install_dir.empty()) return failed(Failure{std::string(kNotReplaceable), {}});

  auto package = get(
      r.url, s.timeout, updates.stopping, kPackageLimit,
      [&app](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        Json progress{{"downloaded", downloaded}, {"total", total ? Json(*total) : Json(nullptr)}};
        (void)app.emit("update-progress", progress);
      });
  if (!package)
    return failed(transfer_failure(package.error(), "The update package", kPackageUnreachable));
  if (package->status < 200 || package->status >= 300)
    return failed(
        Failure{fmt::format("Download request failed with status: {}", package->status), {}});
  auto verified = minisign::verify(s.public_key, package->body, r.signature);
  if (!verified) return failed(std::move(verified).error());
  // The signature must vouch for the version too: an older signed package offered under a
  // newer number would otherwise install (a downgrade the user never asked for).
  if (!names_version(verified->trusted_comment, r.version))
    return failed(Failure{"The update's signature isn't valid.",
                          "its trusted comment does not name the offered version"});

  if (meetings.busy(app)) return failed(Failure{std::string(kMeetingDuring), {}});

  if (auto installed = install_package(package->body, s.install_dir); !installed)
    return failed(std::move(installed).error());
  log::info(log::kTarget, "update: {} installed, restarting", r.version);
  app.restart();
  return ok_status();
}

}  // namespace kelo::updates
