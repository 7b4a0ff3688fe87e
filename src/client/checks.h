#pragma once
// Checks of what the user, the page or the server hands over before it reaches a request, and
// the body of a chat message. Pure functions: each gives the accepted (sometimes normalised)
// text or one sentence for the user; nothing here logs or touches the network. Any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::api {

// The hosted service: the address an empty server field means, and the two hosts it was
// reached under before (a stored address on one of them is migrated at start-up).
inline constexpr std::string_view kHostedServer = "https://kelo.voruvudezivev.com";
inline constexpr std::array<std::string_view, 2> kRetiredHosts = {"api.voruvudezivev.com",
                                                                  "kelo-api.voruvudezivev.com"};

inline constexpr std::size_t kMaxAttachments = 5;
inline constexpr std::size_t kMaxLinks = 5;

// A record identifier put into a request path: 36 characters, 8-4-4-4-12 hexadecimal digits of
// either case with "-" between; given back unchanged.
Result<std::string> checked_id(std::string_view id);

// At most 5 attachments and 5 links, each link a web address (only tested: the chat body
// carries the links as given).
Status check_extras(const std::vector<Attachment>& attachments,
                    const std::vector<std::string>& links);

// A web link (http or https with a host), given back in its normalised form.
Result<std::string> check_link(std::string_view link);

// The server address typed at sign-in: "https://" in front unless it names this computer, and
// plain http only to this computer. `hosted` is the address an empty entry means. An address
// with an "@" before its path is refused whether or not it parses, and one that does not parse
// as a web address with a host is refused as not valid.
Result<std::string> normalize_server(std::string_view entered,
                                     std::string_view hosted = kHostedServer);

// Whether an address names this computer: "localhost" or "127.0.0.1" (exactly, as written) as
// the parsed host, with an optional port and path, and no user info or backslash that would let
// a parser find another host in it.
bool is_local_host(std::string_view address);

// True only for the bare https root (port 443, no credentials, path "/", no query or fragment)
// of a retired host.
bool is_retired_server(std::string_view address);

// {"message", "conversation_id" (null when none), "attachments" and "links" (each left out
// when empty)}.
Json chat_body(std::string_view message, const std::optional<std::string>& conversation_id,
               const std::vector<Attachment>& attachments, const std::vector<std::string>& links);

// One path segment for a value that comes from outside (a request, action, notice or meeting
// id): percent-encoded so that it stays one segment ("/", "?", "#" and the dot segments "."
// and ".." cannot leave it). A UUID comes out unchanged.
std::string path_segment(std::string_view value);

}  // namespace kelo::api
