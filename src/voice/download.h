#pragma once
// One voice file fetched over HTTP(S) into a temporary file, through the program's one transfer
// (client/http.h): redirects followed only to https (at most 10), a 20 s limit on connecting,
// no limit on the whole transfer, but each wait for the next piece of the body is limited,
// measured on the given clock so tests can move time by hand. The body is written to disk and
// hashed as it arrives, and one byte past the caller's size cap ends it: memory stays flat
// whatever the other side sends.
//
// Threads: blocks the calling thread (never the main thread); `stop` ends it at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace kelo::download {

struct Options {
  std::chrono::seconds connect_timeout{20};
  // Longest wait for the answer or for the next piece of its body.
  Clock::Duration stall_limit = std::chrono::seconds(45);
  long max_redirects = 10;
  Clock* clock = nullptr;  // none: the system clock
  std::stop_token stop;
};

// `text` is a plain clause for the person ("the server's name couldn't be found."); the HTTP
// client's own words go to the log.
struct Error {
  enum class Kind {
    Send,       // no answer
    Status,     // an answer outside 200-299: `text` is "404 Not Found"
    Stalled,    // no piece of the body within the stall limit
    Read,       // the body broke off, passed the size cap, or could not be written
    Cancelled,  // `stop` was requested
  };
  Kind kind;
  std::string text;
};

// Progress: bytes received so far and the announced length (0 when unknown).
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// A whole downloaded file. It owns the temporary file and removes it when dropped; `bytes`
// maps it read-only, so using it costs no heap.
class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // The SHA-256 digest of the body, 64 lower-case hexadecimal characters.
  const std::string& sha256() const { return sha256_; }
  // The file's bytes, mapped on first use; an error text when it cannot be mapped.
  Result<std::string_view> bytes();

 private:
  friend Result<File, Error> get_file(const std::string&, const std::filesystem::path&,
                                      std::uint64_t, const Options&, const Progress&);
  File(std::filesystem::path path, std::uint64_t size, std::string sha256);

  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::string sha256_;
  void* map_ = nullptr;
};

// GETs `url` into a new temporary file in `folder` (created when missing), at most `max_bytes`
// of body: one byte more ends it with Read "the server sent more than expected.". On failure
// nothing is left in `folder`.
Result<File, Error> get_file(const std::string& url, const std::filesystem::path& folder,
                             std::uint64_t max_bytes, const Options& options,
                             const Progress& progress);

}  // namespace kelo::download
