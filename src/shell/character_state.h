#pragma once
// The twelve presence states and the tray sprite sheet's layout: one row of frames per state,
// in this order. Shared by the tray animation and the build-time tool that draws the sheet, so
// the two cannot disagree on which row is which; it therefore depends on nothing else.

#include <chrono>
#include <cstdint>

namespace kelo::native_presence {

enum class CharacterState : std::uint8_t {
  Idle,
  Listening,
  Thinking,
  Working,
  Researching,
  Coding,
  Writing,
  Waiting,
  Speaking,
  Success,
  Error,
  Sleeping,
};

inline constexpr int kStates = 12;
inline constexpr int kFramesPerState = 8;
inline constexpr int kFramePx = 64;
inline constexpr int kSheetWidthPx = kFramePx * kFramesPerState;  // 512
inline constexpr int kSheetHeightPx = kFramePx * kStates;         // 768

}  // namespace kelo::native_presence
