#include "platform/gtk/secret_keyring.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/gtk/holders.h"
#include "util/log.h"
#include "util/threads.h"

namespace kelo::platform {
namespace {

using gtk::Ref;

constexpr std::string_view kLocked = "the keyring is locked";
constexpr std::string_view kNoAnswer = "the keychain did not answer";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "com.voruvudezivev.kelo";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// The store's own description, without D-Bus's "GDBus.Error:name: " prefix.
std::string describe(GError* error) {
  if (error == nullptr) return "the secret store failed";
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

// A sentence for the user; the store's own text (a D-Bus error name and message) goes into the
// detail and the log.
Unexpected<Failure> failure(GError* error) {
  std::string sentence = "the keychain couldn't be used";
  if (error != nullptr &&
      (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
       g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND))) {
    sentence = "the keychain isn't running";
  } else if (error != nullptr && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))) {
    sentence = std::string(kNoAnswer);
  }
  std::string detail = describe(error);
  log::warn(log::kTarget, "keychain: {}", detail);
  return fail(std::move(sentence), std::move(detail));
}

// The same attributes without the schema's name: a search that names the schema does not find
// an item of a keyring that was locked when the store loaded it (only the attributes' digests
// are known then), so a locked sign-in would pass for a missing one. The two attributes are
// ours alone.
const SecretSchema* search_schema() {
  static const SecretSchema s = [] {
    SecretSchema out = *schema();
    out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    return out;
  }();
  return &s;
}

Ref<GHashTable> attributes(std::string_view service, std::string_view account) {
  std::string s(service);
  std::string a(account);
  return Ref<GHashTable>(
      secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

Result<Ref<SecretService>> connect() {
  g_autoptr(GError) error = nullptr;
  Ref<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return failure(error);
  // The calls made through the service give up at the same limit as the caller.
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()),
                                   static_cast<gint>(kAnswerLimit.count()));
  return service;
}

// Runs `fn` on a thread of its own and waits for it at most kAnswerLimit.
template <class T>
Result<T> within_limit(SecretKeyring& owner, std::function<Result<T>()> fn) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> out;
  };
  auto shared = std::make_shared<Shared>();
  owner.start([shared, fn = std::move(fn)] {
    Result<T> out = fn();
    std::lock_guard lock(shared->mutex);
    shared->out.emplace(std::move(out));
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, kAnswerLimit + std::chrono::milliseconds(500),
                             [&] { return shared->out.has_value(); })) {
    log::warn(log::kTarget, "keychain: no answer within {} ms", kAnswerLimit.count());
    return fail(std::string(kNoAnswer));
  }
  return std::move(*shared->out);
}

// Every matching item, locked ones included; nothing is unlocked.
Result<std::vector<Ref<SecretItem>>> search(SecretService* service, GHashTable* attrs,
                                            bool load_secrets) {
  g_autoptr(GError) error = nullptr;
  auto flags = static_cast<SecretSearchFlags>(
      SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
  g_autoptr(GList) list =
      secret_service_search_sync(service, search_schema(), attrs, flags, nullptr, &error);
  // Each item's reference moves into its holder; only the list's links are freed here.
  std::vector<Ref<SecretItem>> items;
  for (GList* l = list; l != nullptr; l = l->next)
    items.emplace_back(static_cast<SecretItem*>(l->data));
  if (error) return failure(error);
  return items;
}

Result<std::optional<std::string>> read_now(std::string_view service_name,
                                            std::string_view account);
Status write_now(std::string_view service_name, std::string_view account, std::string_view secret);
Status remove_now(std::string_view service_name, std::string_view account);

}  // namespace

SecretKeyring::~SecretKeyring() {
  std::lock_guard lock(calls_mutex_);
  calls_.clear();  // joins: a call left behind ends at the proxy's time limit
}

void SecretKeyring::start(std::function<void()> call) {
  std::lock_guard lock(calls_mutex_);
  std::erase_if(calls_, [](const auto& c) { return c.second->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  calls_.emplace_back(std::jthread([call = std::move(call), done] {
                        call();
                        done->store(true);
                      }),
                      std::move(done));
}

Result<std::optional<std::string>> SecretKeyring::read(std::string_view service_name,
                                                       std::string_view account) {
  threads::blocking_call("the keychain");
  return within_limit<std::optional<std::string>>(
      *this, [s = std::string(service_name), a = std::string(account)] { return read_now(s, a); });
}

Status SecretKeyring::write(std::string_view service_name, std::string_view account,
                            std::string_view secret) {
  threads::blocking_call("the keychain");
  return within_limit<std::monostate>(
      *this, [s = std::string(service_name), a = std::string(account), v = std::string(secret)] {
        return write_now(s, a, v);
      });
}

Status SecretKeyring::remove(std::string_view service_name, std::string_view account) {
  threads::blocking_call("the keychain");
  return within_limit<std::monostate>(
      *this,
      [s = std::string(service_name), a = std::string(account)] { return remove_now(s, a); });
}

namespace {

Result<std::optional<std::string>> read_now(std::string_view service_name,
                                            std::string_view account) {
  auto service = connect();
  if (!service) return unexpected(service.error());
  auto attrs = attributes(service_name, account);
  auto items = search(service->get(), attrs.get(), true);
  if (!items) return unexpected(items.error());

  bool locked = false;
  for (const auto& item : *items) {
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    g_autoptr(SecretValue) value = secret_item_get_secret(item);
    if (!value) {
      g_autoptr(GError) error = nullptr;
      secret_item_load_secret_sync(item, nullptr, &error);
      if (error) return failure(error);
      value = secret_item_get_secret(item);
      if (!value) continue;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    return std::optional<std::string>(std::string(bytes, length));
  }
  if (locked) return fail(std::string(kLocked));
  return std::optional<std::string>{};
}

Status write_now(std::string_view service_name, std::string_view account, std::string_view secret) {
  auto service = connect();
  if (!service) return unexpected(service.error());

  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(
      service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) return failure(error);

  std::string target;
  if (!collection) {
    log::warn(log::kTarget,
              "keychain: no default keyring; the sign-in is kept only until you log out");
    target = SECRET_COLLECTION_SESSION;
  } else {
    // Storing into a locked collection would ask the user to unlock it and wait for the answer.
    if (secret_collection_get_locked(collection)) return fail(std::string(kLocked));
    target = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  }

  auto attrs = attributes(service_name, account);
  g_autoptr(SecretValue) value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  std::string label = fmt::format("Kelo ({})", account);
  g_autoptr(GError) store_error = nullptr;
  gboolean stored = secret_service_store_sync(service->get(), schema(), attrs.get(), target.c_str(),
                                              label.c_str(), value, nullptr, &store_error);
  if (!stored) return failure(store_error);
  return ok_status();
}

Status remove_now(std::string_view service_name, std::string_view account) {
  auto service = connect();
  if (!service) return unexpected(service.error());
  auto attrs = attributes(service_name, account);

  // Clearing skips locked items without a word; a locked item must not pass for a removed one.
  auto items = search(service->get(), attrs.get(), false);
  if (!items) return unexpected(items.error());
  for (const auto& item : *items)
    if (secret_item_get_locked(item)) return fail(std::string(kLocked));

  g_autoptr(GError) error = nullptr;
  secret_service_clear_sync(service->get(), search_schema(), attrs.get(), nullptr, &error);
  if (error) return failure(error);
  return ok_status();
}

}  // namespace
}  // namespace kelo::platform
