#pragma once
// A secret store of the test's own: a D-Bus session bus and a gnome-keyring daemon in a temp
// folder, stopped by PID at the end. Tests that lock the keyring or take its login collection
// away use it, so they never disturb the store that other suites share.
//
// libsecret and GDBus keep one session-bus connection per process, so a process gets one
// private store: run each test in a process of its own (ctest does). A second store in the same
// process reports that with `usable() == false`.

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kelo::testing {

class PrivateSecretService {
 public:
  // `login_keyring`: unlock (and so create) the login keyring; without it there is no default
  // collection at all.
  explicit PrivateSecretService(bool login_keyring);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  bool usable() const { return connection_ != nullptr; }
  const std::string& problem() const { return problem_; }

  // Locks a collection through the service itself (no prompt is involved in locking).
  bool lock(const std::string& collection_path);
  // The object paths of the items with these attributes, as the service reports them.
  std::optional<std::string> find_item(const std::string& service, const std::string& account);
  // Stops both daemons now (a call stuck on the bus then fails instead of waiting).
  void stop();

 private:
  TempDir dir_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  GDBusConnection* connection_ = nullptr;
  std::string problem_;
};

}  // namespace kelo::testing
