#include "updates/updates.h"

#include <curl/curl.h>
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
// Far above any real package; a store that sends more is not serving Kelo.
constexpr std::size_t kPackageLimit = 512u * 1024 * 1024;

// ---- HTTP ---------------------------------------------------------------------------------

struct Fetched {
  long status = 0;
  std::string body;
};

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  const std::atomic<bool>* stopping = nullptr;
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress;

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->body.size() + n > t->limit) {
      t->too_large = true;
      return 0;
    }
    t->body.append(data, n);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->on_progress && status == 200) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      t->on_progress(t->body.size(),
                     length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
    return n;
  }
  static int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->stopping->load() ? 1 : 0;
  }
};

// A GET that blocks the calling worker; an error is the HTTP client's text.
Result<Fetched> get(const std::string& url, std::chrono::milliseconds timeout,
                    const std::atomic<bool>& stopping, std::size_t limit,
                    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("Kelo couldn't start a download.");
  Transfer t;
  t.easy = easy.get();
  t.limit = limit;
  t.stopping = &stopping;
  t.on_progress = std::move(on_progress);
  const std::string agent = fmt::format("KeloDesktop/{}", kVersion);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stores hand packages out through redirects; the signature, not the address, is trusted.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_tick);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  const CURLcode code = curl_easy_perform(e);
  if (t.too_large) return fail("The update package is larger than Kelo allows.");
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail("Kelo is closing.");
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  Fetched out;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  return out;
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

const Settings& settings(platform::App& app) {
  if (auto s = app.try_state<Settings>()) return *s;
  app.manage(std::make_shared<Settings>(defaults()));
  return app.state<Settings>();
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

Result<std::optional<Release>> check(platform::App& app) {
  const Settings& s = settings(app);
  std::string address = endpoint(s.store, app.clock().wall_now());
  address = replace_all(replace_all(address, "{{target}}", s.target), "{{arch}}", s.arch);
  CURLU* parsed = curl_url();
  const CURLUcode parse = curl_url_set(parsed, CURLUPART_URL, address.c_str(), 0);
  curl_url_cleanup(parsed);
  if (parse != CURLUE_OK)
    return fail(fmt::format("Invalid update URL: {}", curl_url_strerror(parse)));

  auto fetched = get(address, s.timeout, state(app).stopping, 1024 * 1024, nullptr);
  if (!fetched) return fail(fmt::format(kCheckFailed, fetched.error().sentence));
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

Result<std::optional<std::string>> check_update(platform::App& app) {
  auto release = check(app);
  if (!release) return unexpected(std::move(release).error());
  if (!*release) return std::optional<std::string>();
  return std::optional<std::string>((*release)->version);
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

Status install_update(platform::App& app, MeetingControl& meetings) {
  Updates& flags = state(app);
  if (flags.installing.exchange(true)) return fail(std::string(kAlreadyInstalling));
  auto failed = [&flags](Failure f) -> Status {
    flags.installing = false;
    return unexpected(std::move(f));
  };
  // `busy` also covers a meeting that is still starting: its recording would die in the restart.
  if (meetings.busy(app)) return failed(Failure{std::string(kMeetingBefore), {}});

  auto release = check(app);
  if (!release) return failed(std::move(release).error());
  if (!*release) return failed(Failure{std::string(kUpToDate), {}});
  const Release& r = **release;
  const Settings& s = settings(app);
  if (s.install_dir.empty()) return failed(Failure{std::string(kNotReplaceable), {}});

  auto package = get(
      r.url, s.timeout, flags.stopping, kPackageLimit,
      [&app](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        Json progress{{"downloaded", downloaded}, {"total", total ? Json(*total) : Json(nullptr)}};
        (void)app.emit("update-progress", progress);
      });
  if (!package) return failed(std::move(package).error());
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
