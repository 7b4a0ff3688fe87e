#include "state/prefs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "client/checks.h"
#include "util/log.h"
#include "util/threads.h"

namespace kelo::prefs {
namespace {

namespace fs = std::filesystem;

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The file holds the device key: owner-only, like the secret store's own files.
Status write_owner_only(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_text(errno));
  (void)::fchmod(fd, 0600);  // an older file may have been created wider
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(system_text(error));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Without this a power cut after the rename can leave an empty "state.json".
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return fail(system_text(error));
  }
  if (::close(fd) != 0) return fail(system_text(errno));
  return ok_status();
}

void keep_unreadable_copy(const fs::path& path, std::string_view content) {
  fs::path copy = path;
  copy.replace_extension(".json.bad");
  if (write_owner_only(copy, content)) {
    // Only the path: the content may hold the device key.
    log::warn(log::kTarget, "couldn't read prefs; kept a copy as {}", copy.string());
  }
}

// Something at the file's place that cannot be read at all (a folder, a pipe, a file without
// read access, one far too large) is moved aside whole, under a name that replaces nothing, so
// the next save neither fails on it nor destroys what it holds.
void set_aside(const fs::path& path, std::string_view why) {
  fs::path aside = path;
  aside.replace_extension(".json.bad");
  for (int n = 1; n < 100; ++n) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log::warn(log::kTarget, "couldn't read prefs ({}); moved them aside as {}", why,
                aside.string());
      return;
    }
    if (errno != EEXIST) break;
    aside = path;
    aside.replace_extension(fmt::format(".json.bad-{}", n));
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
  fs::path tmp = path;
  tmp.replace_extension(".json.tmp");
  // What is there may be all that is left of a file Kelo could not read: never replace it.
  if (::access(path.c_str(), R_OK) != 0 && errno != ENOENT)
    return fail(
        fmt::format("{} can't be read, so Kelo won't replace it.", path.filename().string()));
  auto written = write_owner_only(tmp, file_text(prefs));
  if (!written) {
    (void)::unlink(tmp.c_str());  // a full disk leaves no empty or cut file behind
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(system_text(errno));
  // Makes the rename itself durable; nothing is lost when this fails.
  if (path.has_parent_path()) {
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  }
  return ok_status();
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
