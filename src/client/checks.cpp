#include "client/checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/text.h"
#include "client/url.h"

namespace kelo::api {
namespace {

constexpr std::string_view kBadId = "Invalid record identifier.";
constexpr std::string_view kNotWebAddress = "That isn't a web address (http:// or https://).";
constexpr std::string_view kBadLink =
    "Links must be web addresses starting with http:// or https://.";
constexpr std::string_view kUserInServer =
    "Enter the server's address without a user name or password (nothing before an “@”).";
constexpr std::string_view kNotServerAddress =
    "That isn't a valid server address. Check it for typing mistakes.";
constexpr std::string_view kNoServer = "Enter your Kelo server's https:// address to sign in.";
constexpr std::string_view kNeedHttps =
    "Use an https:// address \u2014 plain http would send your password unencrypted.";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// An "@" in the authority (the text after "://" up to the first "/", "?" or "#"), however the
// rest reads.
bool has_user_info(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = address.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

}  // namespace

Result<std::string> checked_id(std::string_view id) {
  if (id.size() != 36) return fail(std::string(kBadId));
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? id[i] != '-' : !is_hex(id[i])) return fail(std::string(kBadId));
  }
  return std::string(id);
}

Status check_extras(const std::vector<Attachment>& attachments,
                    const std::vector<std::string>& links) {
  if (attachments.size() > kMaxAttachments)
    return fail(fmt::format("You can attach up to {} files to a message.", kMaxAttachments));
  if (links.size() > kMaxLinks)
    return fail(fmt::format("You can add up to {} links to a message.", kMaxLinks));
  for (const auto& link : links)
    if (!check_link(link)) return fail(std::string(kBadLink));
  return ok_status();
}

Result<std::string> check_link(std::string_view link) {
  auto parsed = url::parse(trim_white_space(link));
  if (!parsed.url || parsed.url->host.empty()) return fail(std::string(kNotWebAddress));
  return parsed.url->href();
}

bool is_local_host(std::string_view address) {
  if (address.empty()) return false;
  // A backslash is read as "/" by browsers but not by every HTTP client, and user info hides
  // the real host after an "@": either could send the password elsewhere, so neither is local.
  if (address.find('\\') != std::string_view::npos) return false;
  auto parsed = url::parse(fmt::format("http://{}", address));
  if (!parsed.url || parsed.url->has_at) return false;
  const auto& raw = parsed.url->raw_host;
  return raw == "localhost" || raw == "127.0.0.1";
}

Result<std::string> normalize_server(std::string_view entered, std::string_view hosted) {
  std::string text(strip_trailing_slashes(trim_white_space(entered)));
  if (text.empty()) {
    text = std::string(strip_trailing_slashes(hosted));
    if (text.empty()) return fail(std::string(kNoServer));
  }
  if (text.find("://") == std::string::npos)
    text = (is_local_host(text) ? "http://" : "https://") + text;
  const bool secure = starts_with(text, "https://");
  if (!secure && !(starts_with(text, "http://") && is_local_host(std::string_view(text).substr(7))))
    return fail(std::string(kNeedHttps));
  // "name@host" or "host:port@other" reads as one host and reaches another: the password would
  // go where the person did not mean it to. This holds whether or not the rest parses: the HTTP
  // client has its own reading of an address the standard refuses.
  auto parsed = url::parse(text);
  if (text.find('\\') != std::string::npos || (parsed.url && parsed.url->has_at) ||
      has_user_info(text))
    return fail(std::string(kUserInServer));
  // An address that does not parse would only fail later as a network fault.
  if (!parsed.url || parsed.url->host.empty()) return fail(std::string(kNotServerAddress));
  return text;
}

bool is_retired_server(std::string_view address) {
  auto parsed = url::parse(trim_white_space(address));
  if (!parsed.url) return false;
  const auto& u = *parsed.url;
  return u.scheme == "https" &&
         std::find(kRetiredHosts.begin(), kRetiredHosts.end(), u.host) != kRetiredHosts.end() &&
         !u.port && u.username.empty() && u.password.empty() && u.path == "/" && !u.query &&
         !u.fragment;
}

Json chat_body(std::string_view message, const std::optional<std::string>& conversation_id,
               const std::vector<Attachment>& attachments, const std::vector<std::string>& links) {
  Json body = Json::object();
  body["message"] = std::string(message);
  body["conversation_id"] = conversation_id ? Json(*conversation_id) : Json(nullptr);
  if (!attachments.empty()) body["attachments"] = json::write(attachments);
  if (!links.empty()) body["links"] = links;
  return body;
}

std::string path_segment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return percent_encode(value);
}

}  // namespace kelo::api
