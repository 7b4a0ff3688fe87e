#pragma once
// The bodies of the meeting commands: `start_meeting` (a task: it waits for the consent dialog,
// the server and the microphone), `stop_meeting` and `meeting_state` (quick).

#include "shell/commands.h"

namespace kelo::commands {

Reply start_meeting(const Call& call);
Reply stop_meeting(const Call& call);
Reply meeting_state(const Call& call);

}  // namespace kelo::commands
