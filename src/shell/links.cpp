#include "shell/links.h"

#include <fmt/format.h>

#include "client/api.h"
#include "client/checks.h"
#include "client/url.h"
#include "platform/platform.h"
#include "util/log.h"

namespace kelo::links {

Status open_url(platform::App& app, std::string_view url) {
  auto link = api::check_link(url);
  if (!link) return unexpected(std::move(link).error());
  if (auto opened = app.open_url(*link); !opened) {
    log::warn(log::kTarget, "open browser: {}", opened.error().sentence);
    return fail(fmt::format("Couldn't open your browser. The link is {}", *link));
  }
  return ok_status();
}

Result<std::string> open_signup(platform::App& app, std::string_view server_url) {
  auto server = api::normalize_server(server_url);
  if (!server) return unexpected(std::move(server).error());
  auto parsed = api::url::parse(api::join(*server, "/signup"));
  if (!parsed.url) return fail("That Kelo address isn't valid.");
  std::string address = parsed.url->href();
  if (auto opened = app.open_url(address); !opened) {
    log::warn(log::kTarget, "open browser: {}", opened.error().sentence);
    return fail(fmt::format("Couldn't open your browser. Go to {} to create an account.", address));
  }
  return address;
}

}  // namespace kelo::links
