#pragma once
// The program's one HTTP transfer, over libcurl: one request at a time on the calling thread,
// its answer's body read piece by piece as it arrives up to a size its caller names, and
// abandonment from another thread at once. The server client, the voice-file download and the
// updater all use it, so its limits hold for each of them.
//
// A Request is built by api::Client::req (or by hand, for a file store) and sent on the
// caller's thread (a worker, never the main thread). Sending returns as soon as the answer's
// status and headers are in; the body is then read through the Response, which owns the
// connection: dropping it closes the connection. While it waits, a transfer sleeps in slices of
// at most 40 ms (kSlice); an Abort or a stop request wakes it at once, a `still_wanted` test is
// asked after every slice, and so is the stall limit, measured on the given clock.
// For the server client an abandoned request fails with {"Reply stopped.", 409}.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::api {

inline constexpr std::chrono::milliseconds kSlice{40};

enum class Method { Get, Post };

namespace detail {
struct Transfer;
}

// Shared by the thread that runs requests and any thread that may want them stopped. Once
// aborted it stays aborted: a request watching it that has not started yet ends before sending.
class Abort {
 public:
  Abort() = default;
  Abort(const Abort&) = delete;
  Abort& operator=(const Abort&) = delete;

  void abort();  // any thread
  bool aborted() const;

 private:
  friend struct detail::Transfer;
  void watch(void* multi);
  void unwatch(void* multi);

  mutable std::mutex mutex_;
  bool aborted_ = false;
  std::vector<void*> waiting_;  // multi handles of transfers in progress
};

// One part of a multipart form body, sent in the order given.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};
using Form = std::vector<FormPart>;

// Why a transfer got no answer or no whole body. `text` is the HTTP client's, for the log only:
// a person reads `plain_reason` or the caller's own sentence.
struct TransferError {
  enum class Kind {
    Failed,     // not sent, or broke off: `code` is the HTTP client's (a CURLcode)
    Abandoned,  // aborted, stopped, or no longer wanted
    Stalled,    // nothing arrived within the stall limit
    TooLarge,   // the body passed the reader's limit
  };
  Kind kind = Kind::Failed;
  std::string text;
  int code = 0;
};
using SendError = TransferError;

// Why a transfer failed in words a person can act on, as a clause without a final period:
// "the server's name couldn't be found", "the connection broke off", ...
std::string plain_reason(const TransferError& error);

// An answer whose status and headers have arrived; its body is still to be read.
class Response {
 public:
  explicit Response(std::unique_ptr<detail::Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The status line as received ("HTTP/1.1 404 Not Found"), line end removed.
  const std::string& status_line() const;
  // The announced length of the body, when there is one.
  std::optional<std::uint64_t> content_length() const;

  // Hands each piece of the body to `on_piece` as it arrives, on this thread, at most `limit`
  // bytes in all: a piece that would pass it ends the read with TooLarge before it is handed
  // on, and the rest is not read. `on_piece` returns false to stop: the rest of the body is not
  // read and the result is success.
  Result<std::monostate, TransferError> receive(
      std::uint64_t limit, const std::function<bool(std::string_view)>& on_piece);
  // The same as the server client words it: TooLarge is {kTooLarge, 413}, abandoned is
  // {"Reply stopped.", 409}, any other failure Unreachable with the HTTP client's text.
  ApiResult<std::monostate> read(std::uint64_t limit,
                                 const std::function<bool(std::string_view)>& on_piece);
  // The whole body, at most `limit` bytes, worded as `read` words it.
  ApiResult<std::string> read_limited(std::size_t limit);

 private:
  friend ApiResult<Response> check_response(Result<Response, SendError> sent);
  std::string without_token(std::string text) const;

  std::unique_ptr<detail::Transfer> transfer_;
};

using Sent = Result<Response, SendError>;

// A request to the assistant server, built by api::Client::req.
class Request {
 public:
  struct Settings {
    Method method = Method::Get;
    std::string url;
    std::chrono::milliseconds timeout{30'000};     // the whole transfer; 0: none
    std::chrono::milliseconds connect_timeout{0};  // 0: the HTTP client's own
    // Longest wait for the answer or the next piece of its body, on `clock` (none: the system's).
    std::optional<Clock::Duration> stall_limit;
    Clock* clock = nullptr;
    // Redirects followed, each only to https; 0: none. Never with a token: a bearer token must
    // not follow a redirect to another host.
    long max_redirects = 0;
    std::string token;                           // empty: no authorization header
    std::vector<std::shared_ptr<Abort>> aborts;  // any of them ends the request at once
    std::function<bool()> still_wanted;
    std::stop_token stop;
  };
  explicit Request(Settings settings);

  // A JSON body (content type application/json).
  Request& json(const Json& body);
  // A multipart form body.
  Request& form(Form form);

  // Sends and waits for the answer's status and headers (not its body).
  Sent send();

 private:
  Settings settings_;
  std::optional<std::string> body_;
  std::optional<Form> form_;
};

// The one check of every server answer: a failure to send is Unreachable (an abandoned request is
// {"Reply stopped.", 409}); 401 is SessionEnded without reading the body; 400 or more reads the
// body and gives Server with error_detail; anything else is handed on.
ApiResult<Response> check_response(Sent sent);

}  // namespace kelo::api
