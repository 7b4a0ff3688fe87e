#pragma once
// Briefs and news from the assistant server: one pass of the poller (new notices since the
// watermark become one desktop notification, a "brief" event for the newest, the five newest
// kept for the page, and possibly a spoken announcement), the announcement itself, and putting
// a news item off until later. The decisions are in poller.h; this is their side.
//
// Every function here waits on the network: call it on a worker of the async runtime.

#include <string>
#include <string_view>

#include "client/records.h"
#include "util/result.h"

namespace kelo {
class AppState;
}

namespace kelo::briefs {

// One pass. Signed out it does nothing; a failed request changes nothing (an ended session
// signs the user out, without a word).
void poll_briefs(AppState& state);
// Asks the server for the notice's announcement, makes its conversation current and hands the
// speech to the voice thread. Failures are only logged.
void announce(AppState& state, const api::Notice& notice);
// The server's sentence about the news item put off.
Result<std::string> news_later(AppState& state, std::string_view id);

}  // namespace kelo::briefs
