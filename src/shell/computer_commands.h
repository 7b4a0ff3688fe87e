#pragma once
// The page's commands of the computer-task loop: answering an approval card and reading the
// recent activity. Quick: each only touches one lock of the loop's shared state.

#include "shell/commands.h"

namespace kelo::commands {

// {"id"}: approves the card awaited for that task; any other id changes nothing. Null.
Reply approve_task(const Call& call);
// {"id"}: declines it. Null.
Reply deny_task(const Call& call);
// The recent activity, newest first.
Reply computer_activity(const Call& call);
// The approval cards still awaiting an answer: the main view asks once it listens for new ones.
Reply computer_pending(const Call& call);

}  // namespace kelo::commands
