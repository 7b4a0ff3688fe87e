// Desktop notifications through libnotify; the bus round trips stay off the main thread.
#include "platform/gtk/app_impl.h"

namespace kelo::platform::gtk {

// Whether something serves desktop notifications now (or can be started by the bus).
bool GtkApp::Impl::notification_service_available() {
  threads::blocking_call("asking the bus for a notification service");
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  auto ask_bus = [&bus](const char* method, GVariant* params) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  };
  bool found = false;
  if (g_autoptr(GVariant) owned =
          ask_bus("NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    found = has;
  }
  if (!found) {
    if (g_autoptr(GVariant) names = ask_bus("ListActivatableNames", nullptr)) {
      g_autoptr(GVariantIter) iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const char* name = nullptr;
      while (g_variant_iter_loop(iter, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.Notifications") found = true;
      }
    }
  }
  return found;
}

Status GtkApp::notify(std::string_view title, std::string_view body) {
  if (!impl_->notify_ready) return fail("Notifications are not available.");
  // Both the service check and the notification are bus round trips, so the caller hears
  // whether the notification was shown; a caller on the main thread is a bug (blocking_call).
  if (!Impl::notification_service_available()) {
    log::warn(kTarget, "notification: no notification service is running");
    return fail("No notification service is running.");
  }
  std::lock_guard lock(impl_->notify_mutex);
  Ref<NotifyNotification> n(
      notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr));
  g_autoptr(GError) error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  if (!shown) {
    log::warn(kTarget, "notification: {}", error_text(error));
    return fail("Kelo couldn't show a notification.");
  }
  return ok_status();
}

}  // namespace kelo::platform::gtk
