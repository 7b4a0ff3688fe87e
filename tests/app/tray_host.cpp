#include "tray_host.h"

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kelo::testing {
namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

struct TrayHost::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  std::atomic<bool> owned{false};
  std::atomic<int> items{0};
  mutable std::mutex mutex;
  std::string first_item;
  std::string first_sender;  // the first item's bus name and object path
  std::string first_path;
  std::thread thread;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // The item names either its object path (on the caller's connection) or a bus name.
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
      std::string address =
          service[0] == '/'
              ? std::string("--dest ") + sender + " --object-path " + service
              : std::string("--dest ") + service + " --object-path /StatusNotifierItem";
      std::lock_guard lock(self->mutex);
      if (self->first_item.empty()) {
        self->first_item = address;
        self->first_sender = service[0] == '/' ? sender : service;
        self->first_path = service[0] == '/' ? service : "/StatusNotifierItem";
      }
      ++self->items;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
};

TrayHost::TrayHost(const std::string& address) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  g_main_context_push_thread_default(impl->context);
  impl->bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (impl->bus != nullptr) {
    impl->node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_property, nullptr, {}};
    impl->object_id = g_dbus_connection_register_object(impl->bus, "/StatusNotifierWatcher",
                                                        impl->node->interfaces[0], &vtable, impl,
                                                        nullptr, nullptr);
    impl->owner_id = g_bus_own_name_on_connection(
        impl->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Impl*>(data)->owned = true;
        },
        nullptr, impl, nullptr);
  }
  g_main_context_pop_thread_default(impl->context);
  impl->thread = std::thread([impl] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

TrayHost::~TrayHost() {
  Impl* impl = impl_.get();
  g_main_context_invoke(
      impl->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl->loop);
  impl->thread.join();
  g_main_context_push_thread_default(impl->context);
  if (impl->owner_id != 0) g_bus_unown_name(impl->owner_id);
  if (impl->object_id != 0) g_dbus_connection_unregister_object(impl->bus, impl->object_id);
  if (impl->bus != nullptr) {
    g_dbus_connection_close_sync(impl->bus, nullptr, nullptr);
    g_object_unref(impl->bus);
  }
  if (impl->node != nullptr) g_dbus_node_info_unref(impl->node);
  while (g_main_context_iteration(impl->context, FALSE)) {
  }
  g_main_context_pop_thread_default(impl->context);
  g_main_loop_unref(impl->loop);
  g_main_context_unref(impl->context);
}

bool TrayHost::ready() const { return impl_->owned; }
int TrayHost::registered_items() const { return impl_->items; }

std::string TrayHost::first_item() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->first_item;
}

namespace {

// The id of the entry labelled `label` in a menu layout "(ia{sv}av)", or -1.
int find_entry(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
  int found = -1;
  const gchar* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (found < 0 && g_variant_iter_next(&iter, "v", &child)) {
    found = find_entry(child, label);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

}  // namespace

std::optional<TrayHost::Entry> TrayHost::find(const std::string& label) const {
  std::string sender, path;
  {
    std::lock_guard lock(impl_->mutex);
    sender = impl_->first_sender;
    path = impl_->first_path;
  }
  if (sender.empty() || impl_->bus == nullptr) return std::nullopt;
  GVariant* menu = g_dbus_connection_call_sync(
      impl_->bus, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (menu == nullptr) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  Entry entry{sender, g_variant_get_string(boxed, nullptr), -1};
  g_variant_unref(boxed);
  g_variant_unref(menu);

  GVariant* layout = g_dbus_connection_call_sync(
      impl_->bus, sender.c_str(), entry.menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (layout == nullptr) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  entry.id = find_entry(root, label);
  g_variant_unref(root);
  g_variant_unref(layout);
  if (entry.id < 0) return std::nullopt;
  return entry;
}

bool TrayHost::has(const std::string& label) const { return find(label).has_value(); }

bool TrayHost::choose(const std::string& label) const {
  auto entry = find(label);
  if (!entry) return false;
  GVariant* sent = g_dbus_connection_call_sync(
      impl_->bus, entry->sender.c_str(), entry->menu_path.c_str(), "com.canonical.dbusmenu",
      "Event", g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (sent == nullptr) return false;
  g_variant_unref(sent);
  return true;
}

}  // namespace kelo::testing
