#pragma once
// Chatting and conversations on the signed-in server: the bodies of the page's chat and
// conversation commands, typed. Each runs on a worker of the async runtime (never the main
// thread) and gives a value or the user's sentence.
//
// `chat`, `confirm` and `regenerate_reply` take the one request slot of AppState::requests:
// their id becomes current (a different id it replaces is cancelled on the server), their
// request is given up within 40 ms once the id stops being current, and they then answer
// "Reply stopped.". While a chat reply streams, each progress event goes to the page as
// "chat-progress" {request_id, event}, and a new conversation's id is stored at once, both only
// while the id is current.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api.h"
#include "client/records.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo {
class AppState;
}

namespace kelo::conversations {

inline constexpr std::string_view kChooseConversation = "Choose a saved conversation first.";

// A server client for the session that gives its requests up when Kelo closes, or
// "Sign in to Kelo first.".
Result<api::Client> client(AppState& state);
// A server error as the user's sentence (an ended session signs out first), with its details
// for the log.
Unexpected<Failure> fail_with(AppState& state, const api::ApiError& error);

struct ChatMessage {
  std::string message;
  std::vector<api::Attachment> attachments;
  std::vector<std::string> links;
  std::optional<std::string> request_id;  // none or empty: a new one
};

Result<api::ChatReply> chat(AppState& state, ChatMessage turn);
Result<api::ConfirmReply> confirm(AppState& state, std::string_view action_id,
                                  std::string_view request_id);
Result<api::ChatReply> regenerate_reply(AppState& state, std::string_view request_id);
// Forgets the request (the waiting command answers "Reply stopped."), stops playback, and asks
// the server to cancel it.
Status interrupt_chat(AppState& state, std::string_view request_id);
Result<Json> stop_run(AppState& state, std::string_view run_id);
Result<Json> list_conversations(AppState& state);
// The conversation's messages; on success it becomes the current conversation.
Result<Json> select_conversation(AppState& state, std::string_view conversation_id);
Status decline(AppState& state, std::string_view action_id);

}  // namespace kelo::conversations
