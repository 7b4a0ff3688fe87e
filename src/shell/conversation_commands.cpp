#include "shell/conversation_commands.h"

#include "server/account.h"
#include "server/briefs.h"
#include "server/conversations.h"
#include "shell/app_state.h"

namespace kelo::commands::conversation {
namespace {

// `ARG(name, Type, "key")` declares `name` or returns the shell's rejection from the body.
#define ARG(name, Type, key)                                         \
  auto name##_arg = arg<Type>(call, key);                            \
  if (!name##_arg) return unexpected(std::move(name##_arg).error()); \
  [[maybe_unused]] Type name = std::move(name##_arg).value()

// Set-up registers the shared state before any window exists; only a call racing start-up
// finds it missing.
#define NEEDS_STATE() \
  if (!call.app.try_state<AppState>()) return unexpected(not_ready(call))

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
  ARG(server_url, std::string, "serverUrl");
  ARG(email, std::string, "email");
  ARG(password, std::string, "password");
  NEEDS_STATE();
  auto address = account::sign_in(call.app, server_url, email, password);
  if (!address) return unexpected(std::move(address).error());
  return answer(SessionInfo{std::move(address).value()});
}

Reply chat(const Call& call) {
  ARG(message, std::string, "message");
  ARG(attachments, std::optional<std::vector<api::Attachment>>, "attachments");
  ARG(links, std::optional<Texts>, "links");
  ARG(request_id, std::optional<std::string>, "requestId");
  NEEDS_STATE();
  conversations::ChatMessage turn;
  turn.message = std::move(message);
  if (attachments) turn.attachments = std::move(*attachments);
  if (links) turn.links = std::move(*links);
  turn.request_id = std::move(request_id);
  return reply_with(conversations::chat(call.app, std::move(turn)));
}

Reply interrupt_chat(const Call& call) {
  ARG(request_id, std::string, "requestId");
  NEEDS_STATE();
  return reply_with(conversations::interrupt_chat(call.app, request_id));
}

Reply stop_run(const Call& call) {
  ARG(run_id, std::string, "runId");
  NEEDS_STATE();
  return reply_with(conversations::stop_run(call.app, run_id));
}

Reply conversations(const Call& call) {
  NEEDS_STATE();
  return reply_with(conversations::list_conversations(call.app));
}

Reply select_conversation(const Call& call) {
  ARG(conversation_id, std::string, "conversationId");
  NEEDS_STATE();
  return reply_with(conversations::select_conversation(call.app, conversation_id));
}

Reply confirm(const Call& call) {
  ARG(action_id, std::string, "actionId");
  ARG(request_id, std::string, "requestId");
  NEEDS_STATE();
  return reply_with(conversations::confirm(call.app, action_id, request_id));
}

Reply decline(const Call& call) {
  ARG(action_id, std::string, "actionId");
  NEEDS_STATE();
  return reply_with(conversations::decline(call.app, action_id));
}

Reply regenerate_reply(const Call& call) {
  ARG(request_id, std::string, "requestId");
  NEEDS_STATE();
  return reply_with(conversations::regenerate_reply(call.app, request_id));
}

Reply user_info(const Call& call) {
  NEEDS_STATE();
  return reply_with(account::user_info(call.app));
}

Reply get_languages(const Call& call) {
  NEEDS_STATE();
  return reply_with(account::get_languages(call.app));
}

Reply set_languages(const Call& call) {
  ARG(languages, Texts, "languages");
  NEEDS_STATE();
  return reply_with(account::set_languages(call.app, languages));
}

Reply news_later(const Call& call) {
  ARG(id, std::string, "id");
  NEEDS_STATE();
  return reply_with(briefs::news_later(call.app, id));
}

#undef ARG
#undef NEEDS_STATE

}  // namespace kelo::commands::conversation
