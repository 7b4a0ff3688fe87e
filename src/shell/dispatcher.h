#pragma once
// The command handler of the page bridge: matches a command name against the table of
// commands.h and runs it, quick ones at once on the main thread, slow ones as a task on the
// async runtime.
//
// Threads: `dispatch_command` is called on the main thread; `Invocation::respond` may be called
// from any thread, exactly once per invocation that the dispatcher accepted.

#include <functional>
#include <string>

#include "platform/platform.h"
#include "shell/commands.h"
#include "util/json.h"

namespace kelo {

struct Invocation {
  std::string command;
  Json args;           // the page's argument object
  std::string window;  // label of the calling window
  std::function<void(commands::Reply)> respond;
};

// True when the name is one of the table, once a quick command has answered or a slow one's
// task has been started. False for any other name: the invocation is dropped unanswered and
// the bridge rejects the call with `command_not_found`.
bool dispatch_command(platform::App& app, Invocation invocation);

// "Command {} not found": the bridge's rejection of a name outside the table.
std::string command_not_found(std::string_view name);

}  // namespace kelo
