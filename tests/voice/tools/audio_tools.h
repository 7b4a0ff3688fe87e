#pragma once
// Test audio made at run time with espeak-ng, sox and lame (no audio files in the tree), and a
// way to run such programs without a shell. The programs get the given folder as their HOME,
// so they leave nothing in anyone's real home.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelo::testing {

// Runs argv[0] from PATH with argv; returns its exit status (-1 when it could not run). Its
// standard output goes to `out` when given, else nowhere; `home` becomes its HOME.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr,
                const std::optional<std::filesystem::path>& home = std::nullopt);
bool have_program(const std::string& name);

// Speech for `text`, as espeak-ng writes it (22.05 kHz mono 16-bit WAV).
std::filesystem::path speak(const std::filesystem::path& dir, const std::string& name,
                            const std::string& text);
// Runs sox with `args` (a conversion, or a synth with "-n").
void sox(const std::filesystem::path& dir, const std::vector<std::string>& args);
// lame: `wav` as an MP3 beside it.
std::filesystem::path to_mp3(const std::filesystem::path& dir, const std::filesystem::path& wav);
// The file's samples as raw float32 at `rate` with `channels`, through sox.
std::vector<float> read_f32(const std::filesystem::path& dir, const std::filesystem::path& in,
                            int rate, int channels);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

}  // namespace kelo::testing
