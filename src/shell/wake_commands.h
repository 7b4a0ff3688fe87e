#pragma once
// The body of the `prepare_voice` command: the voice files, then the wake-phrase detector.

#include "shell/commands.h"

namespace kelo::commands {

// A task on the async runtime: answers null once the voice files are in place (or another
// download is already running), else the failure's sentence.
Reply prepare_voice(const Call& call);

}  // namespace kelo::commands
