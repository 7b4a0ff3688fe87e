#pragma once
// The error of every request to the assistant server, and the one place where it becomes the
// sentence the user reads (`ApiError::message`). Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace kelo::api {

struct ApiError {
  // The server answered 401: the token is no longer valid.
  struct SessionEnded {};
  // The server answered 400 or more (not 401), or a local limit or check failed.
  struct Server {
    std::string message;
    std::uint16_t status = 0;
  };
  // Not sent, not finished in time, or the reply could not be read or decoded.
  struct Unreachable {
    std::string detail;  // for the log only, never shown to the user
  };
  std::variant<SessionEnded, Server, Unreachable> kind;

  std::string message() const;
  bool is_session_ended() const { return std::holds_alternative<SessionEnded>(kind); }
  // The status of a Server error, 0 for the others.
  std::uint16_t status() const;
  // The text for the log: the message, or the detail of an unreachable server.
  std::string log_text() const;

  static ApiError server(std::string message, std::uint16_t status) {
    return {Server{std::move(message), status}};
  }
  static ApiError unreachable(std::string detail) { return {Unreachable{std::move(detail)}}; }
};

template <class T>
using ApiResult = Result<T, ApiError>;

// The local errors that carry a fixed sentence.
inline constexpr std::string_view kTooLarge = "This file is larger than Kelo allows.";
inline constexpr std::string_view kReplyStopped = "Reply stopped.";
inline constexpr std::string_view kReplyTooLarge = "Kelo's reply was too large to read.";
inline constexpr std::string_view kWrongCredentials = "That email or password is incorrect.";

// The most bytes of an error answer's body that are read.
inline constexpr std::size_t kMaxErrorBodyBytes = 64u * 1024;

// A server's text as a person may read it: valid UTF-8, control and invisible format characters
// gone (category Cc and Cf, the bidirectional controls among them; a line break or tab becomes a
// space), at most 300 characters, trimmed.
std::string readable(std::string_view text);

// The message of an error answer: the "detail" or "error" text of a JSON object when one is a
// string that is not blank once `readable`,
// a fixed sentence for a list of field errors, else "Kelo returned an error ({status})."
std::string error_detail(std::uint16_t status, std::string_view body);

// Sign-in only: an ended session there means wrong credentials.
ApiError sign_in_error(ApiError error);

}  // namespace kelo::api
