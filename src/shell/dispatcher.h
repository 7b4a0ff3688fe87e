#pragma once
// The command handler of the page bridge: matches a command name against the table of
// commands.h and runs it, quick ones at once on the main thread, slow ones as a task on the
// async runtime, and gives the page its one answer. A failure reaches the page as its sentence
// and the log with its detail, so the cause of what the person saw is in kelo.log.
//
// Threads: `dispatch_command` is called on the main thread; the answer may come from any
// thread. The shell must outlive every task the dispatcher starts (run() owns it until the
// runtime has ended); its state is none until set-up has built it.

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "shell/commands.h"
#include "state/subsystems.h"

namespace kelo {

struct Shell;

// True when the name is one of the table, once a quick command has answered or a slow one's
// task has been started. False for any other name: the invocation is left unanswered and the
// bridge rejects the call with `command_not_found`.
bool dispatch_command(Shell& shell, platform::Invocation call);

// Hands `reply` to the page; a failure is logged first, with its detail, under the command's
// name.
void answer(std::string_view command, const platform::Responder& responder, commands::Reply reply);

// "Command {} not found": the bridge's rejection of a name outside the table.
std::string command_not_found(std::string_view name);

}  // namespace kelo
