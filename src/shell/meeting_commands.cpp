#include "shell/meeting_commands.h"

#include "voice/meeting.h"

namespace kelo::commands {
namespace {

// The recorder's state is registered at start-up; a call that races start-up finds none.
meeting::Meetings* meetings_of(const Call& call) {
  return call.app.try_state<meeting::Meetings>().get();
}

}  // namespace

Reply start_meeting(const Call& call) {
  auto title = arg<std::optional<std::string>>(call, "title");
  if (!title) return unexpected(std::move(title).error());
  if (!meetings_of(call)) return unexpected(not_ready(call));
  auto started = meeting::start(call.app, *title);
  if (!started) return unexpected(std::move(started).error());
  return answer(*started);
}

Reply stop_meeting(const Call& call) {
  if (!meetings_of(call)) return unexpected(not_ready(call));
  return answer(meeting::stop(call.app));
}

Reply meeting_state(const Call& call) {
  auto* meetings = meetings_of(call);
  if (!meetings) return unexpected(not_ready(call));
  return answer(meetings->state());
}

}  // namespace kelo::commands
