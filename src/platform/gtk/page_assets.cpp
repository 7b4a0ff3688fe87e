#include "platform/gtk/page_assets.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "util/text.h"

extern "C" GResource* kelo_page_get_resource(void);

namespace kelo::platform::gtk {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kMimeTypes{{
    {"html", "text/html"},        {"htm", "text/html"},
    {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},     {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},         {"webp", "image/webp"},
    {"avif", "image/avif"},       {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},      {"woff", "font/woff"},
    {"ttf", "font/ttf"},          {"otf", "font/otf"},
    {"wasm", "application/wasm"}, {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},  {"txt", "text/plain"},
    {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
}};

// The text files are stored compressed, and every lookup inflates its file anew: the page's
// scripts alone are about 1.4 MB for each window on every load. Each file found is inflated once
// and its bytes kept for the program's life (the resource never changes while it runs).
BytesPtr lookup(GResource* resource, std::string_view root, std::string_view key) {
  static std::mutex mutex;
  static auto* inflated = new std::map<std::pair<GResource*, std::string>, BytesPtr>();
  std::pair<GResource*, std::string> id{resource, fmt::format("{}{}", root, key)};
  std::lock_guard lock(mutex);
  if (auto it = inflated->find(id); it != inflated->end())
    return BytesPtr(g_bytes_ref(it->second.get()));
  GBytes* bytes =
      g_resource_lookup_data(resource, id.second.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return BytesPtr();
  inflated->emplace(std::move(id), BytesPtr(g_bytes_ref(bytes)));
  return BytesPtr(bytes);
}

}  // namespace

GResource* page_resource() { return kelo_page_get_resource(); }

std::string percent_decode(std::string_view text) {
  return text::lossy_utf8(text::percent_decode(text));
}

std::string_view mime_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  ext = text::ascii_lower(ext);
  for (auto [e, type] : kMimeTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

Result<Asset> resolve_asset(GResource* resource, std::string_view root,
                            std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);

  for (std::string key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (auto bytes = lookup(resource, root, key)) {
      Asset asset;
      asset.content_type = std::string(mime_type_for(key));
      asset.html = asset.content_type == "text/html";
      asset.key = std::move(key);
      asset.bytes = std::move(bytes);
      return asset;
    }
  }
  return fail("The page isn't part of this build.",
              fmt::format("no index.html under {} for {}", root, request_path));
}

}  // namespace kelo::platform::gtk
