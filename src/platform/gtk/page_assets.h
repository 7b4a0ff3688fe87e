#pragma once
// The page files compiled into the program (GResource) and how a request of a window's web
// view is resolved against them: drop one trailing "/", percent-decode, drop one leading "/",
// then try the path, the path + ".html", the path + "/index.html" and at last "index.html".
// HTML is served with the content security policy; every file gets the content type of its
// extension (a module script served as text/plain would be refused by the web view).
// A file's bytes are inflated from the resource once and shared by every later request.
//
// Thread-safe: the resource is read-only and the inflated files are kept under a lock.

#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/gtk/holders.h"
#include "util/result.h"

namespace kelo::platform::gtk {

using BytesPtr = Ref<GBytes>;

struct Asset {
  std::string key;  // "/index.html"
  BytesPtr bytes;
  std::string content_type;
  bool html = false;
};

// The page files of this build, under `kPageRoot`.
GResource* page_resource();
inline constexpr std::string_view kPageRoot = "/com/voruvudezivev/kelo/page";

// Resolves `request_path` (the path of a kelo://app/ URL, still percent-encoded) against the
// files under `root` in `resource`. Fails only when even "index.html" is missing.
Result<Asset> resolve_asset(GResource* resource, std::string_view root,
                            std::string_view request_path);

// The content type of a file name by its extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

// "%41b%zz" → "Ab%zz"; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace kelo::platform::gtk
