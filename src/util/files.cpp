#include "util/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.h"

namespace kelo::files {
namespace {

Unexpected<Failure> failed(int error, const std::filesystem::path& path, std::string_view step) {
  std::string text = text::system_text(error);
  return fail(text, fmt::format("{} {}: {}", step, path.string(), text));
}

Status write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, path, "writing");
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// Writes, sets the mode and flushes the temporary file; closes `fd` in every case.
Status fill(int fd, std::string_view content, mode_t mode, const std::filesystem::path& temp) {
  Status done = write_all(fd, content, temp);
  // An older temporary file may have been created wider; a fresh one was narrowed by the umask.
  if (done && ::fchmod(fd, mode) != 0) done = failed(errno, temp, "setting the mode of");
  // Without this a power cut after the rename can leave an empty file in the old one's place.
  if (done && ::fsync(fd) != 0) done = failed(errno, temp, "flushing");
  if (::close(fd) != 0 && done) done = failed(errno, temp, "closing");
  return done;
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

Status write_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::filesystem::path temp = temporary_path(path);
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) {
    const int error = errno;
    // A link in the temporary file's place goes, so the next write can succeed.
    if (error == ELOOP) (void)::unlink(temp.c_str());
    return failed(error, temp, "creating");
  }
  if (Status filled = fill(fd, content, mode & 07777, temp); !filled) {
    (void)::unlink(temp.c_str());  // a full disk leaves no cut file behind
    return filled;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno, path, "replacing");
  // Makes the rename itself durable; the new content is in place whether or not this works.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return ok_status();
}

}  // namespace kelo::files
