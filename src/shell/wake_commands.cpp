#include "shell/wake_commands.h"

namespace kelo::commands {

Reply prepare_voice(const Call& call) {
  auto done = call.parts.wake->prepare_voice(call.app);
  if (!done) return unexpected(std::move(done).error());
  return nothing();
}

}  // namespace kelo::commands
