// The kelo://app/ scheme: serves the compiled-in page with its content-security policy and
// refuses every other origin.
#include "platform/gtk/app_impl.h"

namespace kelo::platform::gtk {

void GtkApp::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  auto* impl = static_cast<Impl*>(data);
  try {
    impl->serve(request);
  } catch (...) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
    webkit_uri_scheme_request_finish_error(request, error);
  }
}

void GtkApp::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_origin(uri)) {
    g_autoptr(GError) error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of Kelo", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = resolve_asset(options.page, options.page_root, path ? path : "");
  if (!asset) {
    log::error(kTarget, "page: {}", asset.error().detail);
    g_autoptr(GError) error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().sentence.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  gsize size = g_bytes_get_size(asset->bytes.get());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(asset->bytes.get());
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (asset->html) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                config::policy_for_html(config).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace kelo::platform::gtk
