#pragma once
// The page's 52 commands: their names, where each runs (the main thread or a task on the async
// runtime), how their arguments are decoded and what they answer. The dispatcher
// (dispatcher.h) finds a command here by name and runs its body, which reaches the features
// through the interfaces it is handed (`Call::parts`).
//
// Thread-safe: the table is constant.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "state/subsystems.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo {
struct Shell;
}

namespace kelo::commands {

// Raw bytes answered to the page as an array buffer (the appearance icon and files).
struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};
using Answer = std::variant<Json, Bytes>;
using Reply = Result<Answer>;

enum class Runs {
  Main,  // quick: on the main thread, inside the dispatcher
  Task,  // slow: a task on the async runtime
};

// One invocation as a body sees it.
struct Call {
  platform::App& app;
  const Subsystems& parts;
  AppState* state;  // none before set-up has built it
  std::string_view command;
  std::string_view window;  // the calling window's label
  const Json& args;         // the page's argument object
  Shell* shell = nullptr;   // what the shell keeps (the greeting, the tray's character, shortcuts)
};

using Body = Reply (*)(const Call&);

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// All 52 commands, in the order the page's documentation lists them.
std::span<const Command> table();
// Byte for byte and case-sensitive; nullptr for any other name.
const Command* find(std::string_view name);

// ---- answers ------------------------------------------------------------------------------

inline Reply nothing() { return Answer(Json(nullptr)); }
template <class T>
Reply answer(const T& value) {
  return Answer(json::write(value));
}

// ---- arguments ------------------------------------------------------------------------------

namespace detail {
// The value under `key` in the arguments, nullptr when the key is absent (or the arguments are
// not an object). A key given twice fails.
Result<const Json*> lookup(const Call& call, std::string_view key);
Failure invalid(const Call& call, std::string_view key, std::string_view message);
}  // namespace detail

// Decodes the argument `key` as T. A std::optional<T> is none when the key is absent or null;
// any other T requires the key. Failures carry the shell's sentence, which names the key and
// the command:
//   invalid args `mode` for command `choose_voice_mode`: unknown value "Wake"
//   invalid args `pageToken` for command `voice_options`: command voice_options missing required
//   key pageToken
template <class T>
Result<T> arg(const Call& call, std::string_view key) {
  auto found = detail::lookup(call, key);
  if (!found) return unexpected(std::move(found).error());
  const Json* value = *found;
  if (value == nullptr) {
    if constexpr (json::is_optional<T>::value) {
      return T{};
    } else {
      return unexpected(detail::invalid(
          call, key, fmt::format("command {} missing required key {}", call.command, key)));
    }
  }
  auto decoded = json::read<T>(*value);
  if (!decoded) return unexpected(detail::invalid(call, key, decoded.error().sentence));
  return decoded;
}

// The text a body answers when the shared state is not built yet (set-up has not reached it).
Failure not_ready(const Call& call);

// Unpacks decoded arguments in a body: `KELO_ARG(name, Type, "key")` declares `name` or returns
// the shell's rejection from the body.
#define KELO_ARG(name, Type, key)                                    \
  auto name##_arg = ::kelo::commands::arg<Type>(call, key);          \
  if (!name##_arg) return unexpected(std::move(name##_arg).error()); \
  [[maybe_unused]] Type name = std::move(name##_arg).value()

// The shared state (state/app_state.h), for the bodies that need it: set-up builds it before
// any window exists, so only a call that races start-up finds it missing.
#define KELO_STATE(name)                                                           \
  if (call.state == nullptr) return unexpected(::kelo::commands::not_ready(call)); \
  [[maybe_unused]] AppState& name = *call.state

// What the shell keeps (shell/shell.h), for the bodies that need it: the dispatcher always
// hands it over.
#define KELO_SHELL(name)                                                           \
  if (call.shell == nullptr) return unexpected(::kelo::commands::not_ready(call)); \
  [[maybe_unused]] Shell& name = *call.shell

}  // namespace kelo::commands

namespace kelo {

// The answer of `session` and `sign_in`: the signed-in server's address. The token is never
// part of any answer.
struct SessionInfo {
  std::string server_url;
};

}  // namespace kelo

template <>
struct kelo::json::Record<kelo::SessionInfo> {
  static constexpr auto fields =
      std::tuple{json::field("server_url", &kelo::SessionInfo::server_url)};
};
