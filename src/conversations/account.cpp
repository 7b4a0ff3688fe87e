#include "conversations/account.h"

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

Result<api::Languages> languages_call(platform::App& app, api::Method method,
                                      const std::optional<Json>& body) {
  auto client = conversations::client(app);
  if (!client) return unexpected(std::move(client).error());
  auto request = client->req(method, api::endpoint::kLanguages, client->time_limits().ordinary);
  if (body) request.json(*body);
  auto response = api::check_response(request.send());
  if (!response) return conversations::fail_with(app, response.error());
  auto languages = api::read_json<api::Languages>(*response);
  if (!languages) return conversations::fail_with(app, languages.error());
  return std::move(languages).value();
}

}  // namespace

Result<std::string> sign_in(platform::App& app, std::string_view server_url, std::string_view email,
                            std::string_view password) {
  auto address = api::normalize_server(server_url);
  if (!address) return unexpected(std::move(address).error());

  // No session exists for this request: the client carries no token.
  api::Client anonymous(*address, "");
  anonymous.abandon_on(app.state<AppState>().parts().background->closing());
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
  if (auto saved = auth::save(app.keyring(), session); !saved)
    return unexpected(std::move(saved).error());

  AppState& state = app.state<AppState>();
  state.session.set(session);
  // Another account's briefs must not show under this one.
  state.briefs.set({});
  state.update_prefs([&](prefs::Prefs& p) {
    p.conversation_id.reset();
    p.last_server = *address;
    p.last_seen.reset();
  });
  (void)app.emit("signed-in", Json(nullptr));
  app.runtime().spawn([&app] { after_sign_in(app); });
  app.state<AppState>().parts().computer->kick(app);
  return std::move(address).value();
}

Result<api::UserInfo> user_info(platform::App& app) {
  auto client = conversations::client(app);
  if (!client) return unexpected(std::move(client).error());
  auto info = client->user_info();
  if (!info) return conversations::fail_with(app, info.error());
  note_agent_name(app, info->agent_name);
  return std::move(info).value();
}

Result<api::Languages> get_languages(platform::App& app) {
  return languages_call(app, api::Method::Get, std::nullopt);
}

Result<api::Languages> set_languages(platform::App& app,
                                     const std::vector<std::string>& languages) {
  return languages_call(app, api::Method::Post, Json{{"languages", languages}});
}

void refresh_agent_name(platform::App& app) {
  auto client = conversations::client(app);
  if (!client) return;
  auto info = client->user_info();
  if (!info) {
    log::warn(log::kTarget, "agent name: {}", info.error().message());
    return;
  }
  note_agent_name(app, info->agent_name);
}

void after_sign_in(platform::App& app) {
  refresh_agent_name(app);
  briefs::poll_briefs(app);
}

}  // namespace kelo::account
