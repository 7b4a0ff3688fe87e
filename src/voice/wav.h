#pragma once
// WAV files of 16-bit mono PCM, as voice turns and meeting parts send them to the server:
// a 44-byte header and the samples, little-endian throughout.
//
// Thread-safe: no shared state.

#include <cstdint>
#include <span>
#include <vector>

namespace kelo::wav {

inline constexpr std::size_t kHeaderBytes = 44;

// 44 + 2 × n bytes for n samples.
std::vector<std::uint8_t> encode(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

}  // namespace kelo::wav
