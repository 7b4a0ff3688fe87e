#pragma once
// RGBA images and PNG files, for the tray: the tray takes its icons as files, so the presence
// frames and the window icon are written out as PNG. libpng's simplified API (no setjmp).
//
// Thread-safe: no shared state.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "util/result.h"

namespace kelo::png {

// 8 bits per channel, rows top to bottom, no padding: width * height * 4 bytes.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Image&) const = default;
};

// Any PNG, converted to 8-bit RGBA.
Result<Image> decode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> encode(const Image& image);

// The block of `width` x `height` pixels whose top-left corner is (x, y); it must lie inside.
Image crop(const Image& image, int x, int y, int width, int height);

// Writes under a temporary name and renames, so a reader never sees half a file.
Status write_file(const std::filesystem::path& path, const Image& image);

}  // namespace kelo::png
