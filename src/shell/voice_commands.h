#pragma once
// Bodies of the read-aloud and voice-choice commands (tasks on the async runtime).

#include "shell/commands.h"

namespace kelo::commands {

Reply speak_text(const Call& call);
Reply preview_voice(const Call& call);
Reply voice_options(const Call& call);
Reply save_voice(const Call& call);

}  // namespace kelo::commands
