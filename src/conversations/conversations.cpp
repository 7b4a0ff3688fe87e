#include "conversations/conversations.h"

#include <functional>

#include "client/checks.h"
#include "client/endpoints.h"
#include "client/http.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "state/requests.h"
#include "state/subsystems.h"

namespace kelo::conversations {
namespace {

// Makes `id` the current request, runs `operation` while it stays current, and finishes: an id
// that stopped being current answers "Reply stopped." whatever the server said.
template <class T>
Result<T> while_current(AppState& state, api::Client client, const std::string& id,
                        const std::function<api::ApiResult<T>(const api::Client&)>& operation) {
  // A page that sends the same id again must not cancel its own new request.
  if (auto replaced = state.requests.begin(id); replaced && *replaced != id)
    cancel_remote(state, std::move(*replaced));
  client.abandon_unless([&state, id] { return state.requests.current(id); });
  client.abandon_on(state.requests.abort_of(id));  // Stop closes the connection at once
  auto result = operation(client);
  if (!state.requests.clear(id)) return fail(std::string(api::kReplyStopped));
  if (!result) return fail_with(state, result.error());
  return std::move(result).value();
}

bool is_conversation_event(const Json& event, const std::string** id) {
  if (!event.is_object()) return false;
  auto type = event.find("type");
  if (type == event.end() || *type != "conversation") return false;
  auto found = event.find("conversation_id");
  if (found == event.end() || !found->is_string()) return false;
  *id = &found->get_ref<const std::string&>();
  return true;
}

}  // namespace

Unexpected<Failure> fail_with(AppState& state, const api::ApiError& error) {
  return fail(kelo::fail(state, error), error.log_text());
}

Result<api::Client> client(AppState& state) {
  auto made = state.client();
  if (!made) return made;
  made->abandon_on(state.parts().background->closing());
  return made;
}

Result<api::ChatReply> chat(AppState& state, ChatMessage turn) {
  if (auto checked = api::check_extras(turn.attachments, turn.links); !checked)
    return unexpected(std::move(checked).error());
  auto session = client(state);
  if (!session) return unexpected(std::move(session).error());
  const auto conversation = state.prefs().conversation_id;
  std::string id;
  if (turn.request_id && !turn.request_id->empty()) {
    id = std::move(*turn.request_id);
  } else {
    auto made = requests::new_id();
    if (!made) return unexpected(std::move(made).error());
    id = std::move(made).value();
  }
  state.parts().voice->cancel_listening(state.app());

  auto progress = [&state, &id](const Json& event) {
    const std::string* conversation_id = nullptr;
    const bool is_conversation = is_conversation_event(event, &conversation_id);
    const bool current = state.requests.if_current(id, [&] {
      if (is_conversation)
        state.update_prefs([&](prefs::Prefs& p) { p.conversation_id = *conversation_id; });
    });
    if (!current) return;
    (void)state.app().emit("chat-progress", Json{{"request_id", id}, {"event", event}});
  };
  auto reply = while_current<api::ChatReply>(
      state, std::move(session).value(), id, [&](const api::Client& c) {
        return c.chat_stream(turn.message, conversation, turn.attachments, turn.links, id,
                             progress);
      });
  if (!reply) return reply;
  state.update_prefs([&](prefs::Prefs& p) { p.conversation_id = reply->conversation_id; });
  return reply;
}

Result<api::ConfirmReply> confirm(AppState& state, std::string_view action_id,
                                  std::string_view request_id) {
  auto session = client(state);
  if (!session) return unexpected(std::move(session).error());
  const auto conversation = state.prefs().conversation_id;
  Json body{{"action_id", std::string(action_id)},
            {"conversation_id", conversation ? Json(*conversation) : Json(nullptr)},
            {"request_id", std::string(request_id)}};
  return while_current<api::ConfirmReply>(
      state, std::move(session).value(), std::string(request_id), [&](const api::Client& c) {
        return c.post_json<api::ConfirmReply>(api::endpoint::kConfirm, body);
      });
}

Result<api::ChatReply> regenerate_reply(AppState& state, std::string_view request_id) {
  auto session = client(state);
  if (!session) return unexpected(std::move(session).error());
  const auto conversation = state.prefs().conversation_id;
  if (!conversation) return fail(std::string(kChooseConversation));
  return while_current<api::ChatReply>(
      state, std::move(session).value(), std::string(request_id),
      [&](const api::Client& c) { return c.regenerate(*conversation, request_id); });
}

Status interrupt_chat(AppState& state, std::string_view request_id) {
  auto id = api::checked_id(request_id);
  if (!id) return unexpected(std::move(id).error());
  (void)state.requests.clear(*id);
  state.parts().voice->stop_playback(state.app());
  auto session = client(state);
  if (!session) return unexpected(std::move(session).error());
  auto cancelled = session->cancel_request(*id);
  if (!cancelled) return fail_with(state, cancelled.error());
  return ok_status();
}

Result<Json> stop_run(AppState& state, std::string_view run_id) {
  auto id = api::checked_id(run_id);
  if (!id) return unexpected(std::move(id).error());
  auto session = client(state);
  if (!session) return unexpected(std::move(session).error());
  auto reply = session->post_json<Json>(api::endpoint::cancel_run(*id), Json::object());
  if (!reply) return fail_with(state, reply.error());
  return std::move(reply).value();
}

Result<Json> list_conversations(AppState& state) {
  auto session = client(state);
  if (!session) return unexpected(std::move(session).error());
  auto reply = session->get_json(api::endpoint::kConversations);
  if (!reply) return fail_with(state, reply.error());
  return std::move(reply).value();
}

Result<Json> select_conversation(AppState& state, std::string_view conversation_id) {
  auto id = api::checked_id(conversation_id);
  if (!id) return unexpected(std::move(id).error());
  auto session = client(state);
  if (!session) return unexpected(std::move(session).error());
  auto reply = session->get_json(api::endpoint::conversation_messages(*id));
  if (!reply) return fail_with(state, reply.error());
  state.update_prefs([&](prefs::Prefs& p) { p.conversation_id = *id; });
  return std::move(reply).value();
}

Status decline(AppState& state, std::string_view action_id) {
  auto session = client(state);
  if (!session) return unexpected(std::move(session).error());
  // The id goes into the path as one encoded segment, whatever the page sent.
  auto reply = session->post_json<Json>(api::endpoint::decline(action_id), Json::object());
  if (!reply) return fail_with(state, reply.error());
  return ok_status();
}

}  // namespace kelo::conversations
