#include "state/auth.h"

#include <fmt/format.h>

namespace kelo::auth {

Result<Entry> entry(platform::Keyring& keyring) { return Entry{keyring}; }

Status save(platform::Keyring& keyring, const Session& session) {
  auto e = entry(keyring);
  if (!e) return unexpected(e.error());
  auto written = e->keyring.write(e->service, e->account, json::write_text(session));
  if (!written)
    return fail(fmt::format("couldn't save to the keychain: {}", written.error().sentence));
  return ok_status();
}

std::optional<Session> load(platform::Keyring& keyring) {
  auto session = read(keyring);
  if (!session) return std::nullopt;
  return std::move(session).value();
}

Result<std::optional<Session>> read(platform::Keyring& keyring) {
  auto e = entry(keyring);
  if (!e) return unexpected(e.error());
  auto secret = e->keyring.read(e->service, e->account);
  if (!secret) return unexpected(secret.error());
  if (!secret->has_value()) return std::optional<Session>{};
  // The reader's error would quote the secret; it is dropped unseen.
  auto session = json::read_text<Session>(**secret);
  if (!session) return std::optional<Session>{};
  return std::optional<Session>(std::move(session).value());
}

Status clear(platform::Keyring& keyring) {
  auto e = entry(keyring);
  if (!e) return unexpected(e.error());
  auto removed = e->keyring.remove(e->service, e->account);
  if (!removed)
    return fail(
        fmt::format("Couldn't clear your sign-in from the keychain: {}", removed.error().sentence));
  return ok_status();
}

void clear_quiet(platform::Keyring& keyring) {
  auto e = entry(keyring);
  if (!e) return;
  (void)e->keyring.remove(e->service, e->account);
}

}  // namespace kelo::auth
