#include "shell/meeting_commands.h"

namespace kelo::commands {

Reply start_meeting(const Call& call) {
  auto title = arg<std::optional<std::string>>(call, "title");
  if (!title) return unexpected(std::move(title).error());
  auto started = call.parts.meetings->start(call.app, *title);
  if (!started) return unexpected(std::move(started).error());
  return Answer(std::move(started).value());
}

Reply stop_meeting(const Call& call) { return Answer(call.parts.meetings->stop(call.app)); }

Reply meeting_state(const Call& call) { return Answer(call.parts.meetings->state(call.app)); }

}  // namespace kelo::commands
