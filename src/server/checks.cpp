#include "server/checks.h"

#include <algorithm>
#include <string>

#include <glib.h>

namespace kelo::api {

namespace {
std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

bool is_retired_server(std::string_view address) {
  std::string text(trim(address));
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED |
                                                 G_URI_FLAGS_SCHEME_NORMALIZE),
                          &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<char>(c))); });
  const char* path = g_uri_get_path(uri);
  bool retired = g_strcmp0(g_uri_get_scheme(uri), "https") == 0 &&
                 std::find(kRetiredHosts.begin(), kRetiredHosts.end(), host) != kRetiredHosts.end() &&
                 (g_uri_get_port(uri) == -1 || g_uri_get_port(uri) == 443) &&
                 g_uri_get_user(uri) == nullptr && g_uri_get_password(uri) == nullptr &&
                 (path == nullptr || std::string_view(path) == "/" || std::string_view(path).empty()) &&
                 g_uri_get_query(uri) == nullptr && g_uri_get_fragment(uri) == nullptr;
  g_uri_unref(uri);
  return retired;
}

}  // namespace kelo::api
