#pragma once
// Waits for a condition, never for a fixed time: asks `done` every `step` until it holds or
// `patience` has passed (then asks once more). True when it held. Any thread.

#include <chrono>
#include <thread>

namespace kelo::testing {

inline constexpr std::chrono::milliseconds kDefaultPatience{20'000};

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds patience = kDefaultPatience,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace kelo::testing
