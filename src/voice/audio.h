#pragma once
// Microphones and the device list, over the desktop's sound server.
//
// - Capture::open opens a microphone by the name the user chose (or the default) and sends its
//   audio as frames of 16 kHz mono i16 samples on a channel. Each open microphone is held by a
//   thread of its own, "kelo-mic"; the audio is converted inside the stream's callback on the
//   sound server connection's thread. Dropping the Capture closes the microphone.
// - list_devices gives the inputs and outputs for the settings page; pick_device is the one rule
//   by which a stored name finds a present device (outputs use it too).
//
// Devices are named by their descriptions ("Built-in Microphone"); sources that only listen to
// an output ("Monitor of ...") are not microphones and are left out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "voice/channel.h"

namespace kelo::audio {

inline constexpr std::string_view kLogTarget = "kelo_desktop_lib::audio";
inline constexpr std::size_t kFrameSamples = 512;  // 32 ms at 16 kHz

using Frame = std::vector<std::int16_t>;

// Cuts 16 kHz samples into frames of a fixed length, keeping the remainder for the next push.
class Framer {
 public:
  explicit Framer(std::size_t frame);
  // Every frame now complete, oldest first, each exactly `frame` samples long.
  std::vector<Frame> push(std::span<const std::int16_t> samples);
  std::size_t pending() const { return pending_.size(); }
  std::size_t frame() const { return frame_; }

 private:
  std::vector<std::int16_t> pending_;
  std::size_t frame_;
};

struct DeviceInfo {
  std::string name;
  bool is_default = false;
  bool operator==(const DeviceInfo&) const = default;
};

struct DeviceList {
  std::vector<DeviceInfo> inputs;
  std::vector<DeviceInfo> outputs;
};

// "2- USB Microphone" → "USB Microphone": a leading run of digits and "- " is dropped, since
// the number in front of a device's name changes as devices come and go.
std::string strip_device_number(std::string_view name);

// The index of the present device that a stored name means: the first exact match of the
// trimmed name, else the first match without the leading numbers; none when nothing is wanted.
std::optional<std::size_t> pick_device(const std::vector<std::string>& names,
                                       const std::optional<std::string>& wanted);

// Name of the system's default input device; none when there is none or it has no name.
std::optional<std::string> default_input_name();

// The body of the `audio_devices` command. Never fails: a list that cannot be read is empty.
// Blocks for one round trip to the sound server.
DeviceList list_devices();

class Capture {
 public:
  // Opens the wanted microphone (the default when it is absent or not found) and starts
  // sending frames of `frame_length` samples on `frames`. Blocks until the stream runs or has
  // failed to open; the failure is the user's sentence, such as "No microphone found.".
  static Result<Capture> open(voice::Sender<Frame> frames, std::size_t frame_length,
                              const std::optional<std::string>& device);

  Capture(Capture&& other) noexcept = default;
  Capture& operator=(Capture&& other) noexcept;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Closes the stream and waits for its thread to end; no frame is sent afterwards.
  ~Capture();

  // The name of the device that opened ("microphone" when it has none).
  const std::string& device() const { return device_; }
  // Set when the stream reported an error or lost its device; frames may still come (the owner
  // decides what to do).
  bool failed() const { return failed_->load(); }
  std::shared_ptr<std::atomic<bool>> failed_flag() const { return failed_; }

 private:
  Capture(voice::Sender<std::monostate> stop, std::string device,
          std::shared_ptr<std::atomic<bool>> failed, std::thread thread);
  void close();

  voice::Sender<std::monostate> stop_;
  std::string device_;
  std::shared_ptr<std::atomic<bool>> failed_;
  std::thread thread_;
};

}  // namespace kelo::audio

namespace kelo::json {
template <>
struct Record<audio::DeviceInfo> {
  static constexpr auto fields = std::tuple{field("name", &audio::DeviceInfo::name),
                                            field("is_default", &audio::DeviceInfo::is_default)};
};
template <>
struct Record<audio::DeviceList> {
  static constexpr auto fields = std::tuple{field("inputs", &audio::DeviceList::inputs),
                                            field("outputs", &audio::DeviceList::outputs)};
};
}  // namespace kelo::json
