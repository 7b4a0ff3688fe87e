#include <gio/gio.h>

#include <string>

#include "computer/media_desktop.h"

namespace kelo::media {
namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr int kCallTimeoutMs = 5'000;

Refusal refusal(Refusal::Kind kind, const GError* error) {
  return Refusal{kind, error != nullptr ? error->message : "unknown error"};
}

Reply call(const std::string& bus_name, std::string_view method, GVariant* parameters) {
  // Sunk at once, so it is dropped on every path; the call takes its own reference.
  g_autoptr(GVariant) args = parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr;
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return unexpected(refusal(Refusal::Kind::Unreachable, error));
  // A connection of our own, so nothing of this call outlives it.
  g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return unexpected(refusal(Refusal::Kind::Unreachable, error));
  const std::string m(method);
  // No auto-start: a player that is not running is not started by a key press.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, bus_name.c_str(), kObjectPath, kPlayerInterface, m.c_str(), args, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  if (reply == nullptr) return unexpected(refusal(Refusal::Kind::NoAnswer, error));
  return std::monostate{};
}

}  // namespace

MprisPlayer::MprisPlayer(std::string bus_name) : bus_name_(std::move(bus_name)) {}

Reply MprisPlayer::command(std::string_view method) { return call(bus_name_, method, nullptr); }

Reply MprisPlayer::open_uri(std::string_view uri) {
  const std::string u(uri);
  return call(bus_name_, "OpenUri", g_variant_new("(s)", u.c_str()));
}

}  // namespace kelo::media
