#pragma once
// Web addresses (http and https) parsed the way browsers parse them, so that what the program
// judges (the scheme, the host, the port) is what a browser or the HTTP client will use.
//
// Debian has no parser of the web URL standard, and GLib's GUri differs from it where it
// matters here ("http:///x", "https:host", backslashes, forbidden host characters, numeric
// IPv4 forms, international names), so the structure is parsed here for the two web schemes
// and ICU does the host's UTS #46 conversion. Other schemes are recognised, not parsed. Pure;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::api::url {

struct WebUrl {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded as serialised; empty when none
  std::string password;  // percent-encoded as serialised; empty when none
  bool has_at = false;   // the authority held an "@" (user info given, even an empty one)
  std::string host;      // serialised: lower-case ASCII domain, dotted IPv4 or "[v6]"
  std::string raw_host;  // the host exactly as written in the text
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // begins with "/"
  std::optional<std::string> query;   // without "?"; present (maybe empty) when "?" was given
  std::optional<std::string> fragment;
  bool had_backslash = false;  // a "\" stood where browsers read "/"

  std::string href() const;
};

enum class ParseError { NotAbsolute, OtherScheme, Invalid };

struct ParseResult {
  std::optional<WebUrl> url;
  ParseError error = ParseError::Invalid;  // meaningful only without `url`
  std::string scheme;                      // lower-cased, when one was found
};

// The standard's "domain to ASCII": UTS #46 processing, non-transitional, with the bidi and
// joiner checks, without the STD3 rules or the DNS length check. None when it fails or gives
// the empty text. `domain` is UTF-8 (not percent-decoded here).
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Parses an absolute address. Leading and trailing C0 controls and spaces are ignored and tabs
// and line breaks inside are removed, as browsers do. Only http and https give a `url`.
ParseResult parse(std::string_view text);

}  // namespace kelo::api::url
