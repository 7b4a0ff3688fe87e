#pragma once
// The signed-in session, kept as one item in the desktop's secret store (service
// "com.voruvudezivev.kelo", account "session") whose secret is the session as compact JSON.
// The preferences file never holds the token.
//
// Threads: synchronous calls into the secret store on the calling thread. They may wait on
// D-Bus, so keep them off the main thread where the caller can.

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::auth {

inline constexpr std::string_view kService = platform::kIdentifier;
inline constexpr std::string_view kAccount = "session";

struct Session {
  std::string server_url;
  std::string token;

  bool operator==(const Session&) const = default;
};

// The keychain item of the session. The secret store is reached on every call, so there is
// nothing to open ahead of time: an unreachable store is reported by the operation that meets it.
struct Entry {
  platform::Keyring& keyring;
  std::string_view service = kService;
  std::string_view account = kAccount;
};

Result<Entry> entry(platform::Keyring& keyring);
// Creates or replaces the item. "couldn't save to the keychain: {}".
Status save(platform::Keyring& keyring, const Session& session);
// None for every failure: no item, an unreachable or locked store, a secret that does not parse.
std::optional<Session> load(platform::Keyring& keyring);
// The same, but a store that could not be asked (locked, not running, not answering) is a
// failure with the store's text, so start-up can say why the user is signed out.
Result<std::optional<Session>> read(platform::Keyring& keyring);
// A missing item is success. "Couldn't clear your sign-in from the keychain: {}".
Status clear(platform::Keyring& keyring);
void clear_quiet(platform::Keyring& keyring);

}  // namespace kelo::auth

template <>
struct kelo::json::Record<kelo::auth::Session> {
  using S = kelo::auth::Session;
  static constexpr auto fields =
      std::tuple{json::field("server_url", &S::server_url), json::field("token", &S::token)};
};
