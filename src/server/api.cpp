#include "server/api.h"

namespace kelo::api {

std::string ApiError::message() const {
  struct Visit {
    std::string operator()(const SessionEnded&) const {
      return "Your Kelo session has ended. Please sign in again.";
    }
    std::string operator()(const Server& s) const { return s.message; }
    std::string operator()(const Unreachable&) const {
      return "Can't reach Kelo. Check your connection and try again.";
    }
  };
  return std::visit(Visit{}, kind);
}

Client::Client(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}

ApiResult<std::monostate> Client::cancel_request(std::string_view) {
  return unexpected(ApiError{ApiError::Unreachable{"the server client is not built yet"}});
}

}  // namespace kelo::api
