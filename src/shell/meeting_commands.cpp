#include "shell/meeting_commands.h"

#include "meetings/meeting.h"

namespace kelo::commands {
namespace {

// The recorder registers its state at start-up, before any window exists; without it the
// build has no meeting recorder.
meeting::Meetings* meetings_of(const Call& call) {
  return call.app.try_state<meeting::Meetings>().get();
}

}  // namespace

Reply start_meeting(const Call& call) {
  auto title = arg<std::optional<std::string>>(call, "title");
  if (!title) return unexpected(std::move(title).error());
  if (!meetings_of(call)) return not_in_this_build();
  auto started = meeting::start(call.app, *title);
  if (!started) return unexpected(std::move(started).error());
  return answer(*started);
}

Reply stop_meeting(const Call& call) {
  if (!meetings_of(call)) return not_in_this_build();
  return answer(meeting::stop(call.app));
}

Reply meeting_state(const Call& call) {
  auto* meetings = meetings_of(call);
  if (!meetings) return not_in_this_build();
  return answer(meetings->state());
}

}  // namespace kelo::commands
