#include "state/prefs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/checks.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/threads.h"

namespace kelo::prefs {
namespace {

namespace fs = std::filesystem;

using text::system_text;

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// "state.json.bad", then "state.json.bad-1", "state.json.bad-2", ...
fs::path aside_name(const fs::path& path, int n) {
  fs::path aside = path;
  aside.replace_extension(n == 0 ? std::string(".json.bad") : fmt::format(".json.bad-{}", n));
  return aside;
}
constexpr int kAsideNames = 100;

// A copy of what could not be read, under a name that replaces no earlier copy: each may hold
// a device key that exists nowhere else.
void keep_unreadable_copy(const fs::path& path, std::string_view content) {
  for (int n = 0; n < kAsideNames; ++n) {
    const fs::path copy = aside_name(path, n);
    // Claims the name; the content then replaces the empty claim whole.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      log::warn(log::kTarget, "couldn't read prefs nor keep a copy: {}", system_text(errno));
      return;
    }
    ::close(fd);
    if (auto written = files::write_atomically(copy, content, 0600); !written) {
      (void)::unlink(copy.c_str());
      log::warn(log::kTarget, "couldn't read prefs nor keep a copy: {}", written.error().detail);
      return;
    }
    // Only the path: the content may hold the device key.
    log::warn(log::kTarget, "couldn't read prefs; kept a copy as {}", copy.string());
    return;
  }
  log::warn(log::kTarget, "couldn't read prefs nor keep a copy: no free name");
}

// Something at the file's place that cannot be read at all (a folder, a pipe, a file without
// read access, one far too large) is moved aside whole, under a name that replaces nothing, so
// the next save neither fails on it nor destroys what it holds.
void set_aside(const fs::path& path, std::string_view why) {
  for (int n = 0; n < kAsideNames; ++n) {
    const fs::path aside = aside_name(path, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log::warn(log::kTarget, "couldn't read prefs ({}); moved them aside as {}", why,
                aside.string());
      return;
    }
    if (errno != EEXIST) break;
  }
  log::warn(log::kTarget, "couldn't read prefs ({}) nor move them aside: {}", why,
            system_text(errno));
}

}  // namespace

Prefs load(const fs::path& path) {
  // Non-blocking: a named pipe in the file's place must not hold up start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Prefs{};  // the first start
    set_aside(path, system_text(errno));
    return Prefs{};
  }
  std::string text;
  std::string problem;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = system_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    problem = "larger than Kelo's preferences can be";
  } else {
    char block[8192];
    while (problem.empty()) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = system_text(errno);
      if (n <= 0) break;
      text.append(block, static_cast<std::size_t>(n));
      if (text.size() > kMaxFileBytes) problem = "larger than Kelo's preferences can be";
    }
  }
  ::close(fd);
  if (!problem.empty()) {
    set_aside(path, problem);
    return Prefs{};
  }
  auto prefs = json::read_text<Prefs>(text);
  if (!prefs) {
    if (!blank(text)) keep_unreadable_copy(path, text);
    return Prefs{};
  }
  return std::move(prefs).value();
}

std::string file_text(const Prefs& prefs) { return json::dump_pretty(json::write(prefs)); }

Status save(const fs::path& path, const Prefs& prefs) {
  threads::blocking_call("saving the preferences");
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // What is there may be all that is left of a file Kelo could not read: never replace it.
  if (::access(path.c_str(), R_OK) != 0 && errno != ENOENT)
    return fail(
        fmt::format("{} can't be read, so Kelo won't replace it.", path.filename().string()));
  // The file holds the device key: owner-only, like the secret store's own files.
  return files::write_atomically(path, file_text(prefs), 0600);
}

bool migrate_retired_server(Prefs& prefs, std::optional<auth::Session>& session) {
  const std::string hosted(api::kHostedServer);
  if (session) {
    if (api::is_retired_server(session->server_url)) {
      session.reset();
      prefs.conversation_id.reset();
      prefs.last_seen.reset();
      prefs.last_server = hosted;
      return true;
    }
    if (prefs.last_server && api::is_retired_server(*prefs.last_server)) {
      prefs.last_server = session->server_url;
      return true;
    }
    return false;
  }
  if (prefs.last_server && api::is_retired_server(*prefs.last_server)) {
    prefs.last_server = hosted;
    return true;
  }
  return false;
}

}  // namespace kelo::prefs
