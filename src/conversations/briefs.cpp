#include "conversations/briefs.h"

#include <glib.h>

#include "client/api.h"
#include "client/endpoints.h"
#include "client/http.h"
#include "conversations/conversations.h"
#include "conversations/poller.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "state/subsystems.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/runtime.h"

namespace kelo::briefs {
namespace {

// Many notification daemons read the body as markup: a server's "<b>" or "&" is text here.
std::string escape_markup(const std::string& text) {
  g_autofree gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  return escaped;
}

}  // namespace

void poll_briefs(AppState& state) {
  auto client = conversations::client(state);
  if (!client) return;
  platform::App& app = state.app();
  const auto stored = state.prefs().last_seen;
  const std::string since = poller::since(stored, poller::to_micros(app.clock().wall_now()));
  if (!stored) state.update_prefs([&](prefs::Prefs& p) { p.last_seen = since; });

  auto response =
      api::check_response(client
                              ->req(api::Method::Get, api::endpoint::notifications(since),
                                    client->time_limits().ordinary)
                              .send());
  api::ApiResult<std::vector<api::Notice>> notices =
      response ? api::read_json<std::vector<api::Notice>>(*response)
               : api::ApiResult<std::vector<api::Notice>>(unexpected(std::move(response).error()));
  if (!notices) {
    (void)kelo::fail(state, notices.error());
    return;
  }

  auto [fresh, watermark] = poller::fresh(std::move(notices).value(), since);
  const Subsystems& parts = state.parts();
  const std::uint64_t uptime = parts.background->uptime_s(app);
  const bool voice_idle = parts.voice->idle(app);
  poller::Plan plan =
      poller::plan(fresh, poller::to_micros(app.clock().wall_now()), uptime, voice_idle);

  if (plan.announce)
    app.runtime().spawn([&state, notice = *plan.announce] { announce(state, notice); });
  if (plan.notification) {
    const auto& [title, body] = *plan.notification;
    if (auto shown = app.notify(title, escape_markup(body)); !shown)
      log::warn(log::kTarget, "notification: {}", shown.error().sentence);
  }
  if (plan.brief) (void)app.emit("brief", json::write(*plan.brief));
  if (!fresh.empty()) {
    // The newest is shown by "brief"; the list lets the page reach the others that came with it
    // (meeting notes followed by another brief, say).
    auto kept = state.briefs.with([&](std::vector<Json>& briefs) {
      briefs = poller::keep(std::move(briefs), fresh);
      return briefs;
    });
    (void)app.emit("briefs", Json(std::move(kept)));
  }
  if (watermark) {
    // Two passes may run at once (the loop and a new sign-in): the watermark never moves back.
    state.update_prefs(
        [&](prefs::Prefs& p) { p.last_seen = poller::later_watermark(p.last_seen, watermark); });
  }
}

void announce(AppState& state, const api::Notice& notice) {
  auto client = conversations::client(state);
  if (!client) return;
  const auto conversation = state.prefs().conversation_id;
  auto announcement = client->post_json<api::Announcement>(
      api::endpoint::news_announce(notice.id),
      Json{{"conversation_id", conversation ? Json(*conversation) : Json(nullptr)}});
  if (!announcement) {
    log::warn(log::kTarget, "news announce: {}", announcement.error().message());
    return;
  }
  state.update_prefs([&](prefs::Prefs& p) { p.conversation_id = announcement->conversation_id; });
  auto audio = client->speak(announcement->text);
  if (!audio) {
    log::warn(log::kTarget, "news announce speech: {}", audio.error().message());
    return;
  }
  state.parts().voice->announce(state.app(), std::move(audio).value());
}

Result<std::string> news_later(AppState& state, std::string_view id) {
  auto client = conversations::client(state);
  if (!client) return unexpected(std::move(client).error());
  auto reply = client->post_json<news_later::Reply>(api::endpoint::news_status(id),
                                                    Json{{"status", "later"}});
  if (!reply) return conversations::fail_with(state, reply.error());
  return std::move(reply->message);
}

}  // namespace kelo::briefs
