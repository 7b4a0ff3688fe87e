#pragma once
// The greeting: when the user starts Kelo (not at login), the small "splash" window greets them
// before the main window appears. The splash is created hidden; its page asks to be shown once
// its character is ready (`greeting_ready`) and says when it is done (`finish_greeting`). The
// greeting ends at the first of: the page finishing it, the user closing the splash, or eight
// seconds. Ending it destroys the splash and shows the main window, exactly once.
//
// Threads: the commands and the window handler run on the main thread, the timer's job on a
// worker; the atomic exchange in `finish` decides which of them ends the greeting.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/platform.h"

namespace kelo {
class Timer;
}

namespace kelo::greeting {

inline constexpr std::chrono::seconds kTimeout{8};

// Whether a greeting is pending; the shell keeps one for the whole run.
struct Greeting {
  std::atomic<bool> pending{false};
  // Cancelled once the greeting has ended some other way (quitting cancels it too).
  std::mutex mutex;
  std::shared_ptr<Timer> timer;
};

// Marks the greeting pending and starts its timer.
void start(platform::App& app, Greeting& greeting);
// Ends a pending greeting: destroys "splash" and shows "main". Does nothing when none is pending.
void finish(platform::App& app, Greeting& greeting);

// Command bodies.
void greeting_ready(platform::App& app, const Greeting& greeting, std::string_view window);
void finish_greeting(platform::App& app, Greeting& greeting, std::string_view window);

}  // namespace kelo::greeting
