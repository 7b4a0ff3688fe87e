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
// A store that does not answer fails within `kAnswerLimit` ("the keychain did not answer")
// instead of the bus's 25 s: each call runs on a thread of its own, and the caller stops
// waiting for it at the limit. A call left behind ends at the proxy's time limit (the same
// `kAnswerLimit`); the keyring owns its threads and joins them when it is destroyed.
//
// Threads: any but the main thread (each call waits for D-Bus round trips).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kelo::platform {

inline constexpr std::chrono::milliseconds kAnswerLimit{3000};

class SecretKeyring final : public Keyring {
 public:
  SecretKeyring() = default;
  ~SecretKeyring() override;
  SecretKeyring(const SecretKeyring&) = delete;
  SecretKeyring& operator=(const SecretKeyring&) = delete;

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override;
  Status write(std::string_view service, std::string_view account,
               std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

  // Starts `call` on a thread the keyring owns; finished threads are joined on the way.
  void start(std::function<void()> call);

 private:
  std::mutex calls_mutex_;
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> calls_;
};

}  // namespace kelo::platform
