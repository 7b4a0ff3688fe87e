#pragma once
// One file fetched over HTTP(S) into memory, for the voice files: redirects followed (at most
// 10), a 20 s limit on connecting, no limit on the whole transfer, but each wait for the next
// piece of the body is limited, measured on the given clock so tests can move time by hand.
//
// Threads: blocks the calling thread (never the main thread); `stop` ends it within one slice.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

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

struct Error {
  enum class Kind {
    Send,       // no answer: `text` is the HTTP client's
    Status,     // an answer outside 200-299: `text` is "404 Not Found"
    Stalled,    // no piece of the body within the stall limit
    Read,       // the body broke off: `text` is the HTTP client's
    Cancelled,  // `stop` was requested
  };
  Kind kind;
  std::string text;
};

// Progress: bytes received so far and the announced length (0 when unknown).
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// GETs `url` and returns the whole body.
Result<std::string, Error> get(const std::string& url, const Options& options,
                               const Progress& progress);

}  // namespace kelo::download
