#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "shell/shell.h"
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

void answer(std::string_view command, const platform::Responder& responder, commands::Reply reply) {
  if (!reply) {
    const Failure& failure = reply.error();
    if (failure.detail.empty())
      log::warn(log::kTarget, "{}: {}", command, failure.sentence);
    else
      log::warn(log::kTarget, "{}: {} ({})", command, failure.sentence, failure.detail);
    responder.reject(failure.sentence);
    return;
  }
  if (auto* bytes = std::get_if<commands::Bytes>(&reply.value())) {
    responder.resolve_bytes(bytes->data);
    return;
  }
  responder.resolve(std::get<Json>(reply.value()));
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(Shell& shell, platform::Invocation call) {
  const commands::Command* command = commands::find(call.name);
  if (command == nullptr) return false;

  if (command->runs == commands::Runs::Main) {
    const commands::Call body_call{
        shell.app, *shell.parts, shell.state.get(), command->name, call.window, call.args, &shell};
    answer(command->name, call.responder, run_body(*command, body_call));
    return true;
  }

  auto owned = std::make_shared<platform::Invocation>(std::move(call));
  // The state is read here, on the main thread; the task is handed the pointer.
  shell.app.runtime().spawn([&shell, state = shell.state.get(), command, owned] {
    const commands::Call body_call{shell.app,     *shell.parts, state, command->name,
                                   owned->window, owned->args,  &shell};
    answer(command->name, owned->responder, run_body(*command, body_call));
  });
  return true;
}

}  // namespace kelo
