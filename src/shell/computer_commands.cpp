#include "shell/computer_commands.h"

#include "computer/approvals.h"

namespace kelo::commands {
namespace {

Reply answer_task(const Call& call, bool yes) {
  auto id = arg<std::string>(call, "id");
  if (!id) return unexpected(std::move(id).error());
  auto computer = call.app.try_state<computer::Computer>();
  if (!computer) return not_in_this_build();
  computer->answer(*id, yes);
  return nothing();
}

}  // namespace

Reply approve_task(const Call& call) { return answer_task(call, true); }

Reply deny_task(const Call& call) { return answer_task(call, false); }

Reply computer_activity(const Call& call) {
  auto computer = call.app.try_state<computer::Computer>();
  if (!computer) return not_in_this_build();
  return answer(computer->activity());
}

}  // namespace kelo::commands
