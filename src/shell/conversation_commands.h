#pragma once
// The bodies of the page's chat, conversation, account, language and news commands. Each
// decodes its arguments (camelCase keys), calls the conversation side (src/conversations) and
// answers its value or sentence. All are slow: the table runs them as tasks on the async runtime.

#include "shell/commands.h"

namespace kelo::commands::conversation {

Reply sign_in(const Call& call);
Reply chat(const Call& call);
Reply interrupt_chat(const Call& call);
Reply stop_run(const Call& call);
Reply conversations(const Call& call);
Reply select_conversation(const Call& call);
Reply confirm(const Call& call);
Reply decline(const Call& call);
Reply regenerate_reply(const Call& call);
Reply user_info(const Call& call);
Reply get_languages(const Call& call);
Reply set_languages(const Call& call);
Reply news_later(const Call& call);

}  // namespace kelo::commands::conversation
