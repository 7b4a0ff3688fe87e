#pragma once
// The account on the assistant server: signing in (the session goes to the keychain), the
// account's names and reply languages, and the refresh of the assistant's name that the
// background loop and a new sign-in run. Every function here may wait on the network or the
// keychain: call it on a worker of the async runtime, never the main thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "state/auth.h"
#include "util/clock.h"
#include "util/result.h"

namespace kelo {
class AppState;
}

namespace kelo::account {

// The names the server gave the last agent-name refresh, left for the next ask. As Kelo starts, and
// again after a sign-in, the background's pass and the main view both ask for the names within a
// few seconds of each other: the pass's answer serves the view once, so the server is asked once.
// The background loops own it (conversations::Background), as long as Kelo runs.
struct PassAnswer {
  // Held across the request, so an ask made during the pass waits for its answer.
  std::mutex mutex;
  std::optional<auth::Session> session;
  Clock::Instant at;
  std::optional<api::UserInfo> info;
};

// Signs in and answers the normalised server address. On any failure the session, the
// preferences and the keychain stay as they were. On success the new session replaces the old
// one, the current conversation and the previous account's briefs and brief watermark are
// forgotten, "signed-in" is emitted, the names and briefs are fetched once in the background,
// and the computer-task loop restarts.
Result<std::string> sign_in(AppState& state, std::string_view server_url, std::string_view email,
                            std::string_view password);
// The account's names; the assistant's name is taken over. The first ask after a refresh, within
// a few seconds of it and in the same session, is answered with the names it left in `names`.
Result<api::UserInfo> user_info(AppState& state, PassAnswer& names);
Result<api::Languages> get_languages(AppState& state);
Result<api::Languages> set_languages(AppState& state, const std::vector<std::string>& languages);

// Takes the assistant's name from the server; signed out it does nothing, a failure is only
// logged (it never signs the user out). Its answer is left in `names`.
void refresh_agent_name(AppState& state, PassAnswer& names);
// A refresh, then one brief pass.
void after_sign_in(AppState& state, PassAnswer& names);

}  // namespace kelo::account
