#pragma once
// The desktop's secret store (the Secret Service over D-Bus, through libsecret) behind
// platform::Keyring. Items use the schema "com.voruvudezivev.kelo" with the attributes
// service and account.
//
// Nothing here ever asks the user to unlock anything: a prompt would wait for an answer that
// may never come (a locked keyring on a desktop without a prompter, or the main thread waiting
// for it). A locked item or collection is a failure ("the keyring is locked") instead.
//
// Writes go to the default collection (the login keyring). A desktop with no default
// collection at all gets the in-memory session collection instead, so that signing in works
// until the user logs out rather than not at all; that is logged once per write.
//
// Threads: any; each call is a synchronous D-Bus round trip on the calling thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kelo::platform {

class SecretKeyring final : public Keyring {
 public:
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override;
  Status write(std::string_view service, std::string_view account,
               std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;
};

}  // namespace kelo::platform
