#include "updates/tar.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kelo::tar {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::string_view kBroken = "The update package is damaged.";

std::string field(std::string_view header, std::size_t offset, std::size_t length) {
  std::string_view f = header.substr(offset, length);
  auto nul = f.find('\0');
  return std::string(f.substr(0, nul));
}

std::optional<std::uint64_t> octal(std::string_view header, std::size_t offset,
                                   std::size_t length) {
  std::uint64_t value = 0;
  bool digits = false;
  for (char c : header.substr(offset, length)) {
    if (c == '\0' || c == ' ') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  return value;
}

bool checksum_ok(std::string_view header) {
  auto stored = octal(header, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  return sum == *stored;
}

// The relative path of an entry, or none when it would leave the folder.
std::optional<std::filesystem::path> safe_name(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::filesystem::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return std::filesystem::path(".");
  return out;
}

// The "path" record of a pax extended header, if it has one.
std::optional<std::string> pax_path(std::string_view records) {
  while (!records.empty()) {
    auto space = records.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size()) return std::nullopt;
    std::string_view record = records.substr(space + 1, length - space - 2);  // without "\n"
    if (record.rfind("path=", 0) == 0) return std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return std::nullopt;
}

Status write_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    return fail(std::string(kBroken), fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return fail(fmt::format("Kelo couldn't write the update: {}", std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("Kelo couldn't write the update: {}", std::strerror(e)));
  }
  ::close(fd);
  return ok_status();
}

}  // namespace

Status unpack(std::string_view archive, const std::filesystem::path& into) {
  std::optional<std::string> long_name;
  std::size_t at = 0;
  bool ended = false;
  while (at + kBlock <= archive.size()) {
    std::string_view header = archive.substr(at, kBlock);
    at += kBlock;
    if (header.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    if (!checksum_ok(header)) return fail(std::string(kBroken), "header checksum");
    auto size = octal(header, 124, 12);
    if (!size || *size > archive.size() - at) return fail(std::string(kBroken), "entry size");
    std::string_view body = archive.substr(at, *size);
    at += (*size + kBlock - 1) / kBlock * kBlock;
    const char type = header[156];

    if (type == 'L' || type == 'x') {  // the next entry's long name
      long_name = type == 'L' ? field(body, 0, body.size()) : pax_path(body);
      continue;
    }
    if (type == 'g') continue;  // global pax settings carry nothing we use

    std::string name = field(header, 0, 100);
    if (field(header, 257, 6) == "ustar") {
      std::string prefix = field(header, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (long_name) name = *std::exchange(long_name, std::nullopt);
    auto relative = safe_name(name);
    if (!relative)
      return fail(std::string(kBroken), fmt::format("entry leaves the folder: {}", name));
    auto mode = octal(header, 100, 8);
    const mode_t bits = static_cast<mode_t>(mode.value_or(0644) & 0755) | 0400;
    const auto target = into / *relative;

    if (type == '5') {
      std::error_code ec;
      std::filesystem::create_directories(target, ec);
      if (ec) return fail(fmt::format("Kelo couldn't write the update: {}", ec.message()));
      continue;
    }
    if (type != '0' && type != '\0' && type != '7')
      return fail(std::string(kBroken), fmt::format("entry of kind '{}': {}", type, name));
    if (*relative == ".") return fail(std::string(kBroken), "file without a name");
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("Kelo couldn't write the update: {}", ec.message()));
    if (auto written = write_file(target, body, bits); !written) return written;
  }
  if (!ended) return fail(std::string(kBroken), "archive ends early");
  return ok_status();
}

}  // namespace kelo::tar
