#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "computer/media_desktop.h"

namespace kelo::media {
namespace {

Refusal launch_failed(const GError* error) {
  return Refusal{Refusal::Kind::Unreachable, error != nullptr ? error->message : "unknown error"};
}

}  // namespace

GioLauncher::GioLauncher(std::vector<std::string> desktop_ids)
    : desktop_ids_(std::move(desktop_ids)) {}

Reply GioLauncher::launch_app() {
  for (const auto& id : desktop_ids_) {
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new(id.c_str());
    if (info == nullptr) continue;
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
      return unexpected(launch_failed(error));
    return std::monostate{};
  }
  return unexpected(Refusal{Refusal::Kind::NoAnswer, "the music app has no desktop entry"});
}

Reply GioLauncher::open_link(std::string_view uri) {
  const std::string u(uri);
  g_autofree gchar* scheme = g_uri_parse_scheme(u.c_str());
  g_autoptr(GAppInfo) handler =
      scheme != nullptr ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  if (handler == nullptr)
    return unexpected(Refusal{Refusal::Kind::NoAnswer, "no program opens such links"});
  GList uris{};
  uris.data = const_cast<char*>(u.c_str());
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_uris(handler, &uris, nullptr, &error))
    return unexpected(launch_failed(error));
  return std::monostate{};
}

Desktop& linux_desktop() {
  static MprisPlayer player;
  static PulseVolume volume;
  static GioLauncher launcher;
  static Desktop desktop{player, volume, launcher};
  return desktop;
}

}  // namespace kelo::media
