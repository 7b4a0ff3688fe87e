#pragma once
// The assistant server's client: one value per operation, built from the session by
// AppState::client, never shared between threads. Errors are api::ApiError; the user's
// sentence for one comes only from ApiError::message.
//
// (Outline: the server client fills this in; the shell depends only on what is declared here.)

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"
#include "util/result.h"

namespace kelo::api {

struct ApiError {
  struct SessionEnded {};
  struct Server {
    std::string message;
    std::uint16_t status = 0;
  };
  struct Unreachable {
    std::string detail;  // never shown to the user
  };
  std::variant<SessionEnded, Server, Unreachable> kind;

  std::string message() const;
  bool is_session_ended() const { return std::holds_alternative<SessionEnded>(kind); }
};

template <class T>
using ApiResult = Result<T, ApiError>;

class Client {
 public:
  Client(std::string base, std::string token);

  const std::string& base() const { return base_; }

  // POST "/chat/requests/{id}/cancel" with {}; the reply is read and dropped.
  ApiResult<std::monostate> cancel_request(std::string_view id);

 private:
  std::string base_;
  std::string token_;
};

}  // namespace kelo::api
