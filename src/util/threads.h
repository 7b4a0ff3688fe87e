#pragma once
// Which thread runs the desktop's event loop, and the rule that nothing slow runs there: a call
// that may block (D-Bus, the sound server, a disk sync) announces itself with `blocking_call`.
// Debug builds stop the program when such a call is made on the main thread, so a test that
// drives a command or handler the way the desktop does finds the mistake at once.
//
// Thread-safe.

#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace kelo::threads {

// Set by whoever runs the event loop (the GTK application; the fake platform in tests); a
// default id means no thread is the main thread.
void set_main_thread(std::thread::id id);
bool on_main_thread();

// Marks the start of work that may block. On the main thread: a debug build logs `what` and
// aborts; a release build logs it once per `what` and goes on.
void blocking_call(std::string_view what);

// Runs `fn` on a thread of its own and waits for its result: for a caller on the main thread
// that must have the answer of a blocking call before it goes on (start-up's keychain read).
template <class Fn>
auto wait_off_main(Fn fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  std::thread worker([&] { out.emplace(fn()); });
  worker.join();
  return std::move(*out);
}

}  // namespace kelo::threads
