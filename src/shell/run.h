#pragma once
// The program's one start function: builds the configuration, the desktop application and its
// hooks, and runs the event loop until the user quits.

namespace kelo {

// Called by the executable's entry and by nothing else; returns the process's exit code when
// the event loop ends (a restart replaces the process instead).
int run(int argc, char** argv);

}  // namespace kelo
