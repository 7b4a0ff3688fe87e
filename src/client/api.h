#pragma once
// The assistant server's client: one value per operation, built from the session by
// AppState::client, used by one thread at a time (a worker, never the main thread). Every
// request is built by `req` (server address joined with the path, a total time limit, the
// bearer token when there is one) and checked by `check_response` (http.h); errors are
// api::ApiError, whose sentence for the user comes only from ApiError::message.
//
// Nothing is shared between clients: each request opens its own connection, and dropping a
// Response closes it. A client can be told to give its requests up (`abandon_on`,
// `abandon_unless`): the chat and voice flows use that to drop a replaced request at once.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/errors.h"
#include "client/http.h"
#include "client/records.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::api {

// The total time limits of requests, by kind. Tests shorten them.
struct TimeLimits {
  std::chrono::milliseconds ordinary{30'000};   // most calls
  std::chrono::milliseconds transfer{180'000};  // speech, voice turns and options, previews,
                                                // meeting audio, appearance files
  std::chrono::milliseconds reply{900'000};     // chat replies and regeneration
  std::chrono::milliseconds task_poll{35'000};  // the computer's long poll for tasks
};

// The most bytes of speech (read-aloud, announcements, voice previews) taken from one reply.
inline constexpr std::size_t kMaxSpeechBytes = 32u * 1024 * 1024;

// The most bytes of a JSON reply: far above any list or record the server sends, and low enough
// that a hostile or broken server cannot make Kelo hold gigabytes or parse for minutes.
inline constexpr std::size_t kMaxJsonBytes = 8u * 1024 * 1024;

// Every trailing "/" of `base` and leading "/" of `path` removed, joined with one "/".
std::string join(std::string_view base, std::string_view path);

// A success reply body decoded as T; a failure is Unreachable "unexpected reply: {reason}".
template <class T>
ApiResult<T> decode(std::string_view body) {
  auto value = json::read_text<T>(body);
  if (!value) {
    return unexpected(
        ApiError::unreachable(fmt::format("unexpected reply: {}", value.error().sentence)));
  }
  return std::move(value).value();
}

// The whole body of a checked response, decoded as T.
template <class T>
ApiResult<T> read_json(Response& response) {
  auto body = response.read_limited(kMaxJsonBytes);
  if (!body) {
    if (body.error().status() == 409) return unexpected(std::move(body).error());  // abandoned
    if (body.error().status() == 413)
      return unexpected(ApiError::server(std::string(kReplyTooLarge), 413));
    return unexpected(
        ApiError::unreachable(fmt::format("unexpected reply: {}", body.error().log_text())));
  }
  return decode<T>(*body);
}

class Client {
 public:
  Client(std::string base, std::string token);

  const std::string& base() const { return base_; }

  void set_time_limits(const TimeLimits& limits) { limits_ = limits; }
  const TimeLimits& time_limits() const { return limits_; }

  // Requests of this client end at once when `abort` is aborted, from any thread; each call adds
  // one more (Kelo closing, and the one request that Stop ends).
  void abandon_on(std::shared_ptr<Abort> abort) {
    if (abort) aborts_.push_back(std::move(abort));
  }
  // Requests of this client end at the next slice (at most 40 ms) once `still_wanted` is false.
  // It is asked on the thread that runs the request.
  void abandon_unless(std::function<bool()> still_wanted) {
    still_wanted_ = std::move(still_wanted);
  }

  // A request to `path` with a total time limit, reply body included.
  Request req(Method method, std::string_view path, std::chrono::milliseconds timeout) const;

  // GET, the whole body as one JSON value.
  ApiResult<Json> get_json(std::string_view path) const { return get_json(path, limits_.ordinary); }
  ApiResult<Json> get_json(std::string_view path, std::chrono::milliseconds timeout) const;

  // POST a JSON body, the reply decoded as T.
  template <class T = Json>
  ApiResult<T> post_json(std::string_view path, const Json& body) const {
    return post_json<T>(path, body, limits_.ordinary);
  }
  template <class T = Json>
  ApiResult<T> post_json(std::string_view path, const Json& body,
                         std::chrono::milliseconds timeout) const {
    auto response = check_response(req(Method::Post, path, timeout).json(body).send());
    if (!response) return unexpected(std::move(response).error());
    return read_json<T>(*response);
  }

  // GET raw bytes, at most `limit` of them.
  ApiResult<std::string> get_bytes(std::string_view path, std::size_t limit) const;
  // POST a JSON body, the reply as raw bytes, at most `limit` of them.
  ApiResult<std::string> post_for_bytes(std::string_view path, const Json& body, std::size_t limit,
                                        std::chrono::milliseconds timeout) const;

  // POST "/chat/requests/{id}/cancel" with {}; the reply is read and dropped.
  ApiResult<std::monostate> cancel_request(std::string_view id) const;
  // POST "/voice/speak" {"text"}: encoded audio, at most kMaxSpeechBytes.
  ApiResult<std::string> speak(std::string_view text) const;
  // POST "/voice/preview" with the page's choices: encoded audio, at most kMaxSpeechBytes.
  ApiResult<std::string> voice_preview(const Json& choices) const;
  // GET "/desktop/config" as the names the page shows.
  ApiResult<UserInfo> user_info() const;
  // POST "/voice/turn": the parts "audio" (utterance.wav, audio/wav), "request_id", "speak"
  // ("true"/"false") and, only with a conversation, "conversation_id", in that order.
  ApiResult<VoiceTurn> voice_turn(std::string audio, std::string_view request_id, bool speak,
                                  const std::optional<std::string>& conversation_id) const;
  // POST "/chat/regenerate": a new version of the latest reply of the conversation.
  ApiResult<ChatReply> regenerate(std::string_view conversation_id,
                                  std::string_view request_id) const;
  // POST "/chat/stream": one chat turn, its reply streamed (chat_stream.h). Each progress event
  // goes to `progress` on this thread as it arrives; the turn ends with the "done" event's reply
  // or the "error" event's error, and a stream that ends without either is Unreachable.
  ApiResult<ChatReply> chat_stream(std::string_view message,
                                   const std::optional<std::string>& conversation_id,
                                   const std::vector<Attachment>& attachments,
                                   const std::vector<std::string>& links,
                                   std::string_view request_id,
                                   const std::function<void(const Json&)>& progress) const;
  // GET "/desktop/tasks?device_key={}&wait=20": the tasks the server has for this computer.
  ApiResult<TasksReply> next_tasks(std::string_view device_key) const;

 private:
  std::string base_;
  std::string token_;
  TimeLimits limits_;
  std::vector<std::shared_ptr<Abort>> aborts_;
  std::function<bool()> still_wanted_;
};

}  // namespace kelo::api
