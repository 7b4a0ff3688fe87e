#pragma once
// The set-up hook: runs once, on the main thread, when the event loop is ready and before any
// window exists. It opens the log, completes a pending reset, loads the preferences and the
// session, creates the shared state, starts the voice thread and the background tasks, builds
// the tray and the windows, starts the greeting and the tray animation, and restarts the
// computer-task loop. What it builds is kept in the shell (shell/shell.h) and handed on from
// there; the subsystems are handed the shared state.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/subsystems.h"
#include "util/clock.h"
#include "util/result.h"

namespace kelo::platform {
class App;
}

namespace kelo {

struct Shell;

inline constexpr std::string_view kHiddenFlag = "--hidden";

// The monotonic instant of start-up (`STARTED`), set once; the first set wins. None until then.
void mark_started(Clock::Instant at);
std::optional<Clock::Instant> started_at();

// True when any argument, the program path included, is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

// A second launch: it shows the running instance's main window; its arguments are ignored.
void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& working_folder);

// The set-up hook. A failure ends the application with "Failed to setup app: {}". The shell
// holds the shared state from the moment it exists, also when a later step fails: the
// subsystems keep it from then on.
Status setup_app(Shell& shell);

}  // namespace kelo
