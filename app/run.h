#pragma once
// The program's one start function: builds the configuration, then the subsystems (`compose`,
// the entry's composition, which may read the configuration) and the desktop application; hands
// the subsystems to the set-up and the commands, runs the event loop until the user quits, and
// shuts the subsystems down in one place.

#include <functional>
#include <memory>

#include "state/subsystems.h"

namespace kelo {

// Called by the executable's entry and by nothing else; returns the process's exit code when
// the event loop ends (a restart replaces the process instead).
int run(int argc, char** argv, const std::function<std::shared_ptr<const Subsystems>()>& compose);

}  // namespace kelo
