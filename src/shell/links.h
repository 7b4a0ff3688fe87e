#pragma once
// Links in replies, briefs and settings, and the server's sign-up page, opened in the user's
// default browser. The page never navigates its own windows away from the application.
//
// Threads: main thread (the commands only start the browser; they do not wait for it).

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo::links {

// Checks and normalises the link and opens it. When the browser cannot be started the link is
// part of the sentence, so that the user can copy it.
Status open_url(platform::App& app, std::string_view url);

// The sign-up page of the server typed at sign-in (empty: the hosted service), opened in the
// browser; the address that was opened.
Result<std::string> open_signup(platform::App& app, std::string_view server_url);

}  // namespace kelo::links
