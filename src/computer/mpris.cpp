#include <gio/gio.h>

#include <memory>

#include "computer/media_desktop.h"

namespace kelo::media {
namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr int kCallTimeoutMs = 5'000;

struct ConnectionFree {
  void operator()(GDBusConnection* c) const noexcept {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionFree>;

Refusal refusal(Refusal::Kind kind, GError* error) {
  Refusal r{kind, error != nullptr ? error->message : "unknown error"};
  if (error != nullptr) g_error_free(error);
  return r;
}

// A connection of our own, so nothing of this call outlives it.
Result<Connection, Refusal> connect() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return unexpected(refusal(Refusal::Kind::Unreachable, error));
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (c == nullptr) return unexpected(refusal(Refusal::Kind::Unreachable, error));
  return Connection(c);
}

Reply call(const std::string& bus_name, std::string_view method, GVariant* parameters) {
  auto connection = connect();
  if (!connection) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return unexpected(std::move(connection).error());
  }
  GError* error = nullptr;
  const std::string m(method);
  // No auto-start: a player that is not running is not started by a key press.
  GVariant* reply = g_dbus_connection_call_sync(
      connection->get(), bus_name.c_str(), kObjectPath, kPlayerInterface, m.c_str(), parameters,
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return unexpected(refusal(Refusal::Kind::NoAnswer, error));
  g_variant_unref(reply);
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
