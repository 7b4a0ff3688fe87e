#include "platform/secret_keyring.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

#include "util/log.h"

namespace kelo::platform {
namespace {

template <auto FreeFn>
struct CFree {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p != nullptr) FreeFn(p);
  }
};
template <class T, auto FreeFn>
using Handle = std::unique_ptr<T, CFree<FreeFn>>;

using ErrorPtr = Handle<GError, g_error_free>;
using AttributesPtr = Handle<GHashTable, g_hash_table_unref>;
using ValuePtr = Handle<SecretValue, secret_value_unref>;
template <class T>
using ObjectPtr = Handle<T, g_object_unref>;

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemsPtr = Handle<GList, free_items>;

constexpr std::string_view kLocked = "the keyring is locked";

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

Unexpected<Failure> failure(GError* error) { return fail(describe(error)); }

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

AttributesPtr attributes(std::string_view service, std::string_view account) {
  std::string s(service);
  std::string a(account);
  return AttributesPtr(
      secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

Result<ObjectPtr<SecretService>> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (service == nullptr) return failure(error.get());
  return ObjectPtr<SecretService>(service);
}

// Every matching item, locked ones included; nothing is unlocked.
Result<ItemsPtr> search(SecretService* service, GHashTable* attrs, bool load_secrets) {
  GError* raw = nullptr;
  auto flags = static_cast<SecretSearchFlags>(
      SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
  GList* items = secret_service_search_sync(service, search_schema(), attrs, flags, nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return failure(error.get());
  return ItemsPtr(items);
}

}  // namespace

Result<std::optional<std::string>> SecretKeyring::read(std::string_view service_name,
                                                       std::string_view account) {
  auto service = connect();
  if (!service) return unexpected(service.error());
  auto attrs = attributes(service_name, account);
  auto items = search(service->get(), attrs.get(), true);
  if (!items) return unexpected(items.error());

  bool locked = false;
  for (GList* l = items->get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
      GError* raw = nullptr;
      secret_item_load_secret_sync(item, nullptr, &raw);
      ErrorPtr error(raw);
      if (error) return failure(error.get());
      value.reset(secret_item_get_secret(item));
      if (!value) continue;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }
  if (locked) return fail(std::string(kLocked));
  return std::optional<std::string>{};
}

Status SecretKeyring::write(std::string_view service_name, std::string_view account,
                            std::string_view secret) {
  auto service = connect();
  if (!service) return unexpected(service.error());

  GError* raw = nullptr;
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return failure(error.get());

  std::string target;
  if (!collection) {
    log::warn(log::kTarget,
              "keychain: no default keyring; the sign-in is kept only until you log out");
    target = SECRET_COLLECTION_SESSION;
  } else {
    // Storing into a locked collection would ask the user to unlock it and wait for the answer.
    if (secret_collection_get_locked(collection.get())) return fail(std::string(kLocked));
    target = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
  }

  auto attrs = attributes(service_name, account);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  std::string label = fmt::format("Kelo ({})", account);
  raw = nullptr;
  gboolean stored = secret_service_store_sync(service->get(), schema(), attrs.get(), target.c_str(),
                                              label.c_str(), value.get(), nullptr, &raw);
  error.reset(raw);
  if (!stored) return failure(error.get());
  return ok_status();
}

Status SecretKeyring::remove(std::string_view service_name, std::string_view account) {
  auto service = connect();
  if (!service) return unexpected(service.error());
  auto attrs = attributes(service_name, account);

  // Clearing skips locked items without a word; a locked item must not pass for a removed one.
  auto items = search(service->get(), attrs.get(), false);
  if (!items) return unexpected(items.error());
  for (GList* l = items->get(); l != nullptr; l = l->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
      return fail(std::string(kLocked));

  GError* raw = nullptr;
  secret_service_clear_sync(service->get(), search_schema(), attrs.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return failure(error.get());
  return ok_status();
}

}  // namespace kelo::platform
