#pragma once
// Checks of what comes from the user, the page or the server before it reaches a request.
// (Outline: the server client fills this in.)

#include <array>
#include <string_view>

namespace kelo::api {

// The hosted service: the address an empty server field means, and the two hosts it was
// reached under before (a stored address on one of them is migrated at start-up).
inline constexpr std::string_view kHostedServer = "https://kelo.voruvudezivev.com";
inline constexpr std::array<std::string_view, 2> kRetiredHosts = {"api.voruvudezivev.com",
                                                                   "kelo-api.voruvudezivev.com"};

// True only for the bare https root (port 443, no credentials, path "/", no query or fragment)
// of a retired host.
bool is_retired_server(std::string_view address);

}  // namespace kelo::api
