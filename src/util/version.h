#pragma once
// The application's version: the one place it is written.
#include <string_view>

namespace kelo {
inline constexpr std::string_view kVersion = "0.2.41";
inline constexpr std::string_view kUserAgent = "KeloDesktop/0.2.41";
}  // namespace kelo
