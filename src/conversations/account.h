#pragma once
// The account on the assistant server: signing in (the session goes to the keychain), the
// account's names and reply languages, and the refresh of the assistant's name that the
// background loop and a new sign-in run. Every function here may wait on the network or the
// keychain: call it on a worker of the async runtime, never the main thread.

#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo::account {

// Signs in and answers the normalised server address. On any failure the session, the
// preferences and the keychain stay as they were. On success the new session replaces the old
// one, the current conversation and the previous account's briefs and brief watermark are
// forgotten, "signed-in" is emitted, the names and briefs are fetched once in the background,
// and the computer-task loop restarts.
Result<std::string> sign_in(platform::App& app, std::string_view server_url, std::string_view email,
                            std::string_view password);
// The account's names; the assistant's name is taken over.
Result<api::UserInfo> user_info(platform::App& app);
Result<api::Languages> get_languages(platform::App& app);
Result<api::Languages> set_languages(platform::App& app, const std::vector<std::string>& languages);

// Takes the assistant's name from the server; signed out it does nothing, a failure is only
// logged (it never signs the user out).
void refresh_agent_name(platform::App& app);
// A refresh, then one brief pass.
void after_sign_in(platform::App& app);

}  // namespace kelo::account
