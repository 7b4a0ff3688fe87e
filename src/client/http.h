#pragma once
// The transport of the server client, over libcurl: one request at a time on the calling
// thread, its answer's body read piece by piece as it arrives, and abandonment from another
// thread at once.
//
// A Request is built by api::Client::req and sent on the caller's thread (a worker, never the
// main thread). Sending returns as soon as the answer's status and headers are in; the body is
// then read through the Response, which owns the connection: dropping it closes the connection.
// While it waits, a transfer sleeps in slices of at most 40 ms (kSlice); an Abort wakes it at
// once, and a `still_wanted` test is asked after every slice, so a replaced request ends promptly.
// An abandoned request fails with ApiError::Server {"Reply stopped.", 409}.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.h"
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

// Why a request got no answer: the HTTP client's error text, or that it was abandoned.
struct SendError {
  std::string text;
  bool abandoned = false;
};

// An answer whose status and headers have arrived; its body is still to be read.
class Response {
 public:
  explicit Response(std::unique_ptr<detail::Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;

  // Hands each piece of the body to `on_piece` as it arrives, on this thread. `on_piece`
  // returns false to stop: the rest of the body is not read and the result is success.
  // A reading failure or the time limit is Unreachable with the HTTP client's text.
  ApiResult<std::monostate> read(const std::function<bool(std::string_view)>& on_piece);
  // The whole body.
  ApiResult<std::string> read_all();
  // The whole body, at most `limit` bytes: one byte more fails with {kTooLarge, 413} as soon as
  // it arrives, without reading the rest.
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
    std::chrono::milliseconds timeout{30'000};
    std::string token;  // empty: no authorization header
    std::shared_ptr<Abort> abort;
    std::function<bool()> still_wanted;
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

// The one check of every answer: a failure to send is Unreachable (an abandoned request is
// {"Reply stopped.", 409}); 401 is SessionEnded without reading the body; 400 or more reads the
// body and gives Server with error_detail; anything else is handed on.
ApiResult<Response> check_response(Sent sent);

}  // namespace kelo::api
