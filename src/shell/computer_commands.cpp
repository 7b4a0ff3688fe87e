#include "shell/computer_commands.h"

namespace kelo::commands {
namespace {

Reply answer_task(const Call& call, bool yes) {
  auto id = arg<std::string>(call, "id");
  if (!id) return unexpected(std::move(id).error());
  call.parts.computer->answer(*id, yes);
  return nothing();
}

}  // namespace

Reply approve_task(const Call& call) { return answer_task(call, true); }

Reply deny_task(const Call& call) { return answer_task(call, false); }

Reply computer_activity(const Call& call) { return Answer(call.parts.computer->activity()); }

Reply computer_pending(const Call& call) { return Answer(call.parts.computer->pending_cards()); }

}  // namespace kelo::commands
