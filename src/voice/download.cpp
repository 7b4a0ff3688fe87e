#include "voice/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "client/http.h"
#include "util/log.h"

namespace kelo::download {

namespace {

constexpr std::string_view kLogTarget = "kelo_desktop_lib::voice";

// "404 Not Found" from "HTTP/1.1 404 Not Found"; the code alone when the line has no phrase.
std::string status_text(std::string_view line, long code) {
  auto space = line.find(' ');
  if (space != std::string_view::npos) {
    std::string_view rest = line.substr(space + 1);
    auto phrase = rest.find(' ');
    if (phrase != std::string_view::npos && phrase + 1 < rest.size()) return std::string(rest);
  }
  // HTTP/2 has no reason phrase: give the common ones their usual words.
  switch (code) {
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 410:
      return "410 Gone";
    case 429:
      return "429 Too Many Requests";
    case 500:
      return "500 Internal Server Error";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    case 504:
      return "504 Gateway Timeout";
    default:
      return std::to_string(code);
  }
}

Error failed(Error::Kind kind, const std::string& url, const api::TransferError& e) {
  if (kind == Error::Kind::Cancelled || e.kind == api::TransferError::Kind::Abandoned)
    return Error{Error::Kind::Cancelled, {}};
  if (e.kind == api::TransferError::Kind::Stalled) {
    if (kind == Error::Kind::Send)
      return Error{Error::Kind::Send, "no answer from the server in time."};
    return Error{Error::Kind::Stalled, {}};
  }
  log::warn(kLogTarget, "download of {}: {}", url, e.text);
  return Error{kind, api::plain_reason(e) + "."};
}

// An open temporary file that is removed unless it is kept.
struct Temp {
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  ~Temp() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

File::File(std::filesystem::path path, std::uint64_t size, std::string sha256)
    : path_(std::move(path)), size_(size), sha256_(std::move(sha256)) {}

File::File(File&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      size_(other.size_),
      sha256_(std::move(other.sha256_)),
      map_(std::exchange(other.map_, nullptr)) {}

File::~File() {
  if (map_ != nullptr && map_ != MAP_FAILED) ::munmap(map_, size_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<std::string_view> File::bytes() {
  if (size_ == 0) return std::string_view();
  if (map_ == nullptr) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return fail(fmt::format("Kelo couldn't read the downloaded file: {}", std::strerror(errno)));
    map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    const int error = errno;
    ::close(fd);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      return fail(fmt::format("Kelo couldn't read the downloaded file: {}", std::strerror(error)));
    }
  }
  return std::string_view(static_cast<const char*>(map_), size_);
}

Result<File, Error> get_file(const std::string& url, const std::filesystem::path& folder,
                             std::uint64_t max_bytes, const Options& options,
                             const Progress& progress) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  Temp temp;
  std::string pattern = (folder / ".download-XXXXXX").string();
  temp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (temp.fd < 0)
    return unexpected(
        Error{Error::Kind::Read, fmt::format("Kelo couldn't save it: {}.", std::strerror(errno))});
  temp.path = pattern;

  api::Request::Settings settings;
  settings.url = url;
  settings.timeout = std::chrono::milliseconds(0);
  settings.connect_timeout = options.connect_timeout;
  settings.stall_limit = options.stall_limit;
  settings.clock = options.clock;
  settings.max_redirects = options.max_redirects;
  settings.stop = options.stop;
  auto sent = api::Request(std::move(settings)).send();
  if (!sent) return unexpected(failed(Error::Kind::Send, url, sent.error()));
  api::Response& response = *sent;
  const long status = response.status();
  if (status < 200 || status > 299)
    return unexpected(Error{Error::Kind::Status, status_text(response.status_line(), status)});

  const std::uint64_t total = response.content_length().value_or(0);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
    return unexpected(Error{Error::Kind::Read, "Kelo couldn't check it."});
  std::uint64_t received = 0;
  std::optional<std::string> write_error;
  auto read = response.receive(max_bytes, [&](std::string_view piece) {
    if (!write_all(temp.fd, piece)) {
      write_error = std::strerror(errno);
      return false;
    }
    EVP_DigestUpdate(hash.get(), piece.data(), piece.size());
    received += piece.size();
    if (progress) progress(received, total);
    return true;
  });
  if (write_error)
    return unexpected(
        Error{Error::Kind::Read, fmt::format("Kelo couldn't save it: {}.", *write_error)});
  if (!read) return unexpected(failed(Error::Kind::Read, url, read.error()));
  if (::close(temp.fd) != 0) {
    temp.fd = -1;
    return unexpected(
        Error{Error::Kind::Read, fmt::format("Kelo couldn't save it: {}.", std::strerror(errno))});
  }
  temp.fd = -1;
  if (total == 0 && progress) progress(received, 0);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &length);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  temp.keep = true;
  return File(temp.path, received, std::move(hex));
}

}  // namespace kelo::download
