#include "conversations/account.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "client/api.h"
#include "client/checks.h"
#include "client/endpoints.h"
#include "client/http.h"
#include "client/text.h"
#include "conversations/briefs.h"
#include "conversations/conversations.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "state/auth.h"
#include "state/modes.h"
#include "state/subsystems.h"
#include "util/log.h"
#include "util/runtime.h"

namespace kelo::account {
namespace {

// The pass's answer serves the next ask once, while it is recent and the session the same; every
// other ask goes to the server, so a name changed on the web shows when the person comes back to
// Kelo.
constexpr auto kPassAnswerLife = std::chrono::seconds(10);

Result<api::Languages> languages_call(AppState& state, api::Method method,
                                      const std::optional<Json>& body) {
  auto client = conversations::client(state);
  if (!client) return unexpected(std::move(client).error());
  auto request = client->req(method, api::endpoint::kLanguages, client->time_limits().ordinary);
  if (body) request.json(*body);
  auto response = api::check_response(request.send());
  if (!response) return conversations::fail_with(state, response.error());
  auto languages = api::read_json<api::Languages>(*response);
  if (!languages) return conversations::fail_with(state, languages.error());
  return std::move(languages).value();
}

}  // namespace

Result<std::string> sign_in(AppState& state, std::string_view server_url, std::string_view email,
                            std::string_view password) {
  auto address = api::normalize_server(server_url);
  if (!address) return unexpected(std::move(address).error());

  // No session exists for this request: the client carries no token.
  api::Client anonymous(*address, "");
  anonymous.abandon_on(state.parts().background->closing());
  Json body{{"email", std::string(api::trim_white_space(email))},
            {"password", std::string(password)}};
  auto response = api::check_response(
      anonymous.req(api::Method::Post, api::endpoint::kAuthToken, anonymous.time_limits().ordinary)
          .json(body)
          .send());
  if (!response) {
    auto error = api::sign_in_error(std::move(response).error());
    return fail(error.message(), error.log_text());
  }
  auto token = api::read_json<api::TokenReply>(*response);
  if (!token) return fail(token.error().message(), token.error().log_text());

  auth::Session session{*address, token->token};
  platform::App& app = state.app();
  if (auto saved = auth::save(app.keyring(), session); !saved)
    return unexpected(std::move(saved).error());

  state.session.set(session);
  // Another account's briefs must not show under this one.
  state.briefs.set({});
  state.update_prefs([&](prefs::Prefs& p) {
    p.conversation_id.reset();
    p.last_server = *address;
    p.last_seen.reset();
  });
  (void)app.emit("signed-in", Json(nullptr));
  state.parts().background->after_sign_in(app);
  state.parts().computer->kick(app);
  return std::move(address).value();
}

Result<api::UserInfo> user_info(AppState& state, PassAnswer& names) {
  auto client = conversations::client(state);
  if (!client) return unexpected(std::move(client).error());
  std::lock_guard lock(names.mutex);
  std::optional<api::UserInfo> taken = std::exchange(names.info, std::nullopt);
  if (taken && names.session == state.session.get() &&
      state.app().clock().now() - names.at < kPassAnswerLife)
    return std::move(*taken);
  auto info = client->user_info();
  if (!info) return conversations::fail_with(state, info.error());
  note_agent_name(state, info->agent_name);
  return std::move(info).value();
}

Result<api::Languages> get_languages(AppState& state) {
  return languages_call(state, api::Method::Get, std::nullopt);
}

Result<api::Languages> set_languages(AppState& state, const std::vector<std::string>& languages) {
  return languages_call(state, api::Method::Post, Json{{"languages", languages}});
}

void refresh_agent_name(AppState& state, PassAnswer& names) {
  auto client = conversations::client(state);
  if (!client) return;
  auto session = state.session.get();
  std::lock_guard lock(names.mutex);
  names.info.reset();
  auto info = client->user_info();
  if (!info) {
    log::warn(log::kTarget, "agent name: {}", info.error().message());
    return;
  }
  note_agent_name(state, info->agent_name);
  names.session = std::move(session);
  names.at = state.app().clock().now();
  names.info = *info;
}

void after_sign_in(AppState& state, PassAnswer& names) {
  refresh_agent_name(state, names);
  briefs::poll_briefs(state);
}

}  // namespace kelo::account
