#pragma once
// The compiled-in sprite sheet of the tray's presence animation, as PNG bytes (generated at
// build time by sprites/make_sprite_sheet.cpp).

#include <cstdint>
#include <span>

namespace kelo::native_presence {

std::span<const std::uint8_t> sprite_sheet_png();

}  // namespace kelo::native_presence
