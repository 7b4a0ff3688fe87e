#include "platform/gtk/autostart.h"

#include <fmt/format.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/gtk/holders.h"
#include "util/files.h"

namespace kelo::platform::gtk {

namespace {}  // namespace

std::filesystem::path autostart_file(std::string_view identifier) {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
         fmt::format("{}.desktop", identifier);
}

std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string autostart_entry(std::string_view name, const std::filesystem::path& executable) {
  g_autoptr(GKeyFile) k = g_key_file_new();
  const char* group = "Desktop Entry";
  g_key_file_set_string(k, group, "Type", "Application");
  g_key_file_set_string(k, group, "Name", std::string(name).c_str());
  std::string exec = quote_exec_argument(executable.string()) + " --hidden";
  g_key_file_set_string(k, group, "Exec", exec.c_str());
  g_key_file_set_boolean(k, group, "Terminal", FALSE);
  g_key_file_set_boolean(k, group, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  g_autofree char* data = g_key_file_to_data(k, &length, nullptr);
  return std::string(data, length);
}

Status write_autostart(const std::filesystem::path& file, std::string_view name,
                       const std::filesystem::path& executable, bool enabled) {
  if (!enabled) {
    if (g_remove(file.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("Couldn't remove {}: {}", file.string(), std::strerror(errno)));
    return ok_status();
  }
  if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0)
    return fail(
        fmt::format("Couldn't create {}: {}", file.parent_path().string(), std::strerror(errno)));
  return files::write_atomically(file, autostart_entry(name, executable), 0644);
}

Result<bool> read_autostart(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return false;
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(key_file, file.c_str(), G_KEY_FILE_NONE, &error))
    return fail(error_text(error));
  const char* group = "Desktop Entry";
  auto flag = [&](const char* key, bool fallback) {
    g_autoptr(GError) e = nullptr;
    gboolean v = g_key_file_get_boolean(key_file, group, key, &e);
    if (e) return fallback;
    return v != FALSE;
  };
  return !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
}

}  // namespace kelo::platform::gtk
