#pragma once
// The one chat or voice request in flight. Only the newest request's reply may reach the page
// and the preferences: a reply is applied only while its id is current, and a replaced request
// is cancelled on the server in the background.
//
// Threads: any. The lock is held for one comparison or replacement, except in `if_current`,
// which runs its action under it; that action may take the preferences lock, so the request
// lock always comes before the preferences lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/http.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo::requests {

class Requests {
 public:
  // Makes a copy of `id` current; returns the id it replaced.
  std::optional<std::string> begin(std::string_view id);
  // When `id` is current, makes none current and returns true.
  bool clear(std::string_view id);
  // Takes the current id out, leaving none.
  std::optional<std::string> cancel();
  bool current(std::string_view id) const;
  // Runs `action` under the lock, only while `id` is current.
  bool if_current(std::string_view id, const std::function<void()>& action);
  // The abort of request `id`: aborted once it is cancelled or replaced (already aborted when
  // `id` is not current), so that its transfer closes at once rather than at its next slice.
  std::shared_ptr<api::Abort> abort_of(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
  std::shared_ptr<api::Abort> abort_;  // the current request's
};

inline constexpr std::string_view kNewIdFailed = "Couldn't start a new conversation turn.";

// A request id: the 36-character text of a random version-4 UUID, from the system's random
// source (one attempt, no fallback).
Result<std::string> new_id();
// The same with another source of 16 bytes (false = the source failed).
Result<std::string> new_id(const std::function<bool(std::span<std::uint8_t>)>& random);

}  // namespace kelo::requests

namespace kelo {

class AppState;

inline constexpr std::string_view kCancelUnconfirmed =
    "The reply stopped here, but Kelo couldn't confirm that server work stopped. Check Activity "
    "before retrying an action.";

// Asks the server, in a background task, to cancel request `id`; returns at once. Signed out:
// nothing is sent. A failure reaches the page as "voice-error"; it never signs the user out.
void cancel_remote(AppState& state, std::string id);
// Clears the current request and cancels it on the server when there was one.
void cancel_current(AppState& state);

}  // namespace kelo
