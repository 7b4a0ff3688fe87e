#include "platform/gtk/page_assets.h"

#include <gtest/gtest.h>

extern "C" GResource* kelo_test_page_get_resource(void);

namespace kelo::platform::gtk {
namespace {

constexpr std::string_view kRoot = "/com/voruvudezivev/kelo/test-page";

TEST(PageAssets, ResolvesRequestsWithTheirFallbacks) {
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/test.js", "/test.js", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
      {"/data.json", "/data.json", "application/json"},
      {"/about", "/about.html", "text/html"},          // + ".html"
      {"/sub", "/sub/index.html", "text/html"},        // + "/index.html"
      {"/sub/", "/sub/index.html", "text/html"},       // one trailing "/" dropped
      {"/st%79le.css", "/style.css", "text/css"},      // percent-decoded
      {"/missing/page", "/index.html", "text/html"},   // unknown: the page document
      {"/../index.html", "/index.html", "text/html"},  // no way out of the page files
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"/%ff%fe", "/index.html", "text/html"},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto asset = resolve_asset(kelo_test_page_get_resource(), kRoot, c.request);
    ASSERT_TRUE(asset.ok()) << asset.error().detail;
    EXPECT_EQ(asset->key, c.key);
    EXPECT_EQ(asset->content_type, c.type);
    EXPECT_EQ(asset->html, std::string(c.type) == "text/html");
    EXPECT_GT(g_bytes_get_size(asset->bytes.get()), 0u);
  }
}

TEST(PageAssets, ServesTheFileUnchanged) {
  auto asset = resolve_asset(kelo_test_page_get_resource(), kRoot, "/style.css");
  ASSERT_TRUE(asset.ok());
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(asset->bytes.get(), &size));
  EXPECT_EQ(std::string(data, size), "#styled { color: rgb(1, 2, 3); }\n");

  // A file is inflated from the compressed resource once; later requests share its bytes.
  auto again = resolve_asset(kelo_test_page_get_resource(), kRoot, "/st%79le.css");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(g_bytes_get_data(again->bytes.get(), nullptr), data);
}

TEST(PageAssets, FailsOnlyWithoutAPageDocument) {
  auto asset = resolve_asset(kelo_test_page_get_resource(), "/no/such/root", "/");
  ASSERT_FALSE(asset.ok());
  EXPECT_EQ(asset.error().sentence, "The page isn't part of this build.");
}

TEST(PageAssets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {{"a.html", "text/html"},
                        {"a.JS", "text/javascript"},
                        {"x/a.mjs", "text/javascript"},
                        {"a.css", "text/css"},
                        {"a.svg", "image/svg+xml"},
                        {"a.png", "image/png"},
                        {"a.woff2", "font/woff2"},
                        {"a.glb", "model/gltf-binary"},
                        {"a.wasm", "application/wasm"},
                        {"a.tar.gz", "application/octet-stream"},
                        {"noext", "application/octet-stream"},
                        {"dir.d/file", "application/octet-stream"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for(c.path), c.type);
  }
}

TEST(PageAssets, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");  // U+FFFD
}

TEST(PageAssets, TheBuiltInPageHasADocument) {
  auto asset = resolve_asset(page_resource(), kPageRoot, "/");
  ASSERT_TRUE(asset.ok()) << asset.error().detail;
  EXPECT_TRUE(asset->html);
}

}  // namespace
}  // namespace kelo::platform::gtk
