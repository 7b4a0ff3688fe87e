#pragma once
// The program's one start function: builds the configuration and the desktop application,
// registers the subsystems it is given, and runs the event loop until the user quits.

#include <memory>

#include "state/subsystems.h"

namespace kelo {

// Called by the executable's entry and by nothing else; returns the process's exit code when
// the event loop ends (a restart replaces the process instead).
int run(int argc, char** argv, std::shared_ptr<Subsystems> parts);

}  // namespace kelo
