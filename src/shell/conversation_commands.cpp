#include "shell/conversation_commands.h"

#include "conversations/account.h"
#include "conversations/briefs.h"
#include "conversations/conversations.h"
#include "state/app_state.h"

namespace kelo::commands::conversation {
namespace {

using Texts = std::vector<std::string>;

template <class T>
Reply reply_with(Result<T> result) {
  if (!result) return unexpected(std::move(result).error());
  return answer(*result);
}

Reply reply_with(Status result) {
  if (!result) return unexpected(std::move(result).error());
  return nothing();
}

}  // namespace

Reply sign_in(const Call& call) {
  KELO_ARG(server_url, std::string, "serverUrl");
  KELO_ARG(email, std::string, "email");
  KELO_ARG(password, std::string, "password");
  KELO_STATE(state);
  auto address = account::sign_in(state, server_url, email, password);
  if (!address) return unexpected(std::move(address).error());
  return answer(SessionInfo{std::move(address).value()});
}

Reply chat(const Call& call) {
  KELO_ARG(message, std::string, "message");
  KELO_ARG(attachments, std::optional<std::vector<api::Attachment>>, "attachments");
  KELO_ARG(links, std::optional<Texts>, "links");
  KELO_ARG(request_id, std::optional<std::string>, "requestId");
  KELO_STATE(state);
  conversations::ChatMessage turn;
  turn.message = std::move(message);
  if (attachments) turn.attachments = std::move(*attachments);
  if (links) turn.links = std::move(*links);
  turn.request_id = std::move(request_id);
  return reply_with(conversations::chat(state, std::move(turn)));
}

Reply interrupt_chat(const Call& call) {
  KELO_ARG(request_id, std::string, "requestId");
  KELO_STATE(state);
  return reply_with(conversations::interrupt_chat(state, request_id));
}

Reply stop_run(const Call& call) {
  KELO_ARG(run_id, std::string, "runId");
  KELO_STATE(state);
  return reply_with(conversations::stop_run(state, run_id));
}

Reply conversations(const Call& call) {
  KELO_STATE(state);
  return reply_with(conversations::list_conversations(state));
}

Reply select_conversation(const Call& call) {
  KELO_ARG(conversation_id, std::string, "conversationId");
  KELO_STATE(state);
  return reply_with(conversations::select_conversation(state, conversation_id));
}

Reply confirm(const Call& call) {
  KELO_ARG(action_id, std::string, "actionId");
  KELO_ARG(request_id, std::string, "requestId");
  KELO_STATE(state);
  return reply_with(conversations::confirm(state, action_id, request_id));
}

Reply decline(const Call& call) {
  KELO_ARG(action_id, std::string, "actionId");
  KELO_STATE(state);
  return reply_with(conversations::decline(state, action_id));
}

Reply regenerate_reply(const Call& call) {
  KELO_ARG(request_id, std::string, "requestId");
  KELO_STATE(state);
  return reply_with(conversations::regenerate_reply(state, request_id));
}

Reply user_info(const Call& call) {
  KELO_STATE(state);
  return reply_with(state.parts().background->user_info(state.app()));
}

Reply get_languages(const Call& call) {
  KELO_STATE(state);
  return reply_with(account::get_languages(state));
}

Reply set_languages(const Call& call) {
  KELO_ARG(languages, Texts, "languages");
  KELO_STATE(state);
  return reply_with(account::set_languages(state, languages));
}

Reply news_later(const Call& call) {
  KELO_ARG(id, std::string, "id");
  KELO_STATE(state);
  return reply_with(briefs::news_later(state, id));
}

}  // namespace kelo::commands::conversation
