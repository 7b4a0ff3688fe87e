#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "util/log.h"
#include "util/runtime.h"

namespace kelo {
namespace {

// A body that throws is a bug; the page still gets one answer and the log the detail.
commands::Reply run_body(const commands::Command& command, const commands::Call& call) {
  try {
    return command.body(call);
  } catch (const std::exception& e) {
    log::error(log::kTarget, "command {} failed: {}", command.name, e.what());
  } catch (...) {
    log::error(log::kTarget, "command {} failed", command.name);
  }
  return fail(fmt::format("Kelo couldn't finish {}. Please try again.", command.name));
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(platform::App& app, Invocation invocation) {
  const commands::Command* command = commands::find(invocation.command);
  if (command == nullptr) return false;

  if (command->runs == commands::Runs::Main) {
    const commands::Call call{app, command->name, invocation.window, invocation.args};
    invocation.respond(run_body(*command, call));
    return true;
  }

  auto owned = std::make_shared<Invocation>(std::move(invocation));
  app.runtime().spawn([&app, command, owned] {
    const commands::Call call{app, command->name, owned->window, owned->args};
    owned->respond(run_body(*command, call));
  });
  return true;
}

}  // namespace kelo
