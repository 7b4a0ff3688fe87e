#include "state/requests.h"

#include <sys/random.h>

#include <array>

#include "platform/platform.h"
#include "state/app_state.h"
#include "util/runtime.h"

namespace kelo::requests {

std::optional<std::string> Requests::begin(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto replaced = std::move(current_);
  // The same id again keeps its transfer; another one ends the replaced request's at once.
  if (abort_ && (!replaced || *replaced != id)) abort_->abort();
  if (!abort_ || !replaced || *replaced != id) abort_ = std::make_shared<api::Abort>();
  current_ = std::string(id);
  return replaced;
}

bool Requests::clear(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (!current_ || *current_ != id) return false;
  current_.reset();
  abort_.reset();
  return true;
}

std::optional<std::string> Requests::cancel() {
  std::lock_guard lock(mutex_);
  auto taken = std::move(current_);
  current_.reset();
  if (abort_) abort_->abort();
  abort_.reset();
  return taken;
}

std::shared_ptr<api::Abort> Requests::abort_of(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (current_ && *current_ == id && abort_) return abort_;
  auto gone = std::make_shared<api::Abort>();
  gone->abort();
  return gone;
}

bool Requests::current(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return current_ && *current_ == id;
}

bool Requests::if_current(std::string_view id, const std::function<void()>& action) {
  std::lock_guard lock(mutex_);
  if (!current_ || *current_ != id) return false;
  action();
  return true;
}

Result<std::string> new_id(const std::function<bool(std::span<std::uint8_t>)>& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (!random(bytes)) return fail(std::string(kNewIdFailed));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0F]);
  }
  return id;
}

Result<std::string> new_id() {
  return new_id([](std::span<std::uint8_t> out) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    return n == static_cast<ssize_t>(out.size());
  });
}

}  // namespace kelo::requests

namespace kelo {

void cancel_remote(AppState& state, std::string id) {
  state.app().runtime().spawn([&state, id = std::move(id)] {
    auto client = state.client();
    if (!client) return;
    auto cancelled = client->cancel_request(id);
    if (!cancelled) (void)state.app().emit("voice-error", Json{{"message", kCancelUnconfirmed}});
  });
}

void cancel_current(AppState& state) {
  if (auto id = state.requests.cancel()) cancel_remote(state, std::move(*id));
}

}  // namespace kelo
