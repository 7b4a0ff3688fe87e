// Server addresses and links: whatever the text, an accepted server address parses, a plain-http
// one reaches this computer, and none carries a user name or password however it is read (by
// our parser, by the HTTP client, or by its raw text); a checked link is a web address that
// checks to itself.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/checks.h"
#include "client/url.h"

namespace {

namespace api = kelo::api;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto server = api::normalize_server(text, api::kHostedServer)) {
    auto parsed = api::url::parse(*server);
    require(parsed.url.has_value());
    if (server->rfind("http://", 0) == 0) {
      require(parsed.url->host == "localhost" || parsed.url->host == "127.0.0.1");
    } else {
      require(server->rfind("https://", 0) == 0);
    }
    require(!parsed.url->has_at);
    // No "@" before the path in the text itself, whatever any parser makes of the rest.
    std::string_view rest = std::string_view(*server).substr(server->find("://") + 3);
    require(rest.substr(0, rest.find_first_of("/?#")).find('@') == std::string_view::npos);
    // Nor does the HTTP client find a user in it.
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, server->c_str(), 0) == CURLUE_OK) {
      char* user = nullptr;
      require(curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_NO_USER);
      curl_free(user);
    }
    curl_url_cleanup(u);
  }

  if (auto link = api::check_link(text)) {
    auto parsed = api::url::parse(*link);
    require(parsed.url.has_value());
    require(!parsed.url->host.empty());
    require(parsed.url->scheme == "http" || parsed.url->scheme == "https");
    auto again = api::check_link(*link);
    require(again.ok() && *again == *link);
  }

  (void)api::is_local_host(text);
  (void)api::is_retired_server(text);
  return 0;
}
