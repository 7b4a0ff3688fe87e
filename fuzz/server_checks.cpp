// Server addresses and links: whatever the text, an accepted plain-http server address reaches
// this computer, an accepted address carries no user name or password, and a checked link is a
// web address that checks to itself.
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
    if (server->rfind("http://", 0) == 0) {
      require(parsed.url.has_value());
      require(parsed.url->host == "localhost" || parsed.url->host == "127.0.0.1");
    } else {
      require(server->rfind("https://", 0) == 0);
    }
    if (parsed.url) require(!parsed.url->has_at);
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
