#pragma once
// Speech playback and the listening chime.
//
// Player plays the server's compressed speech (MP3; WAV works too) on the output device chosen
// in the settings, falling back to the system default. A playback that was superseded before it
// could start never starts: a caller takes a reservation number first (`reserve`), and any
// later reservation or `stop` makes the earlier number void.
//
// Copies of a Player share one state (the voice thread, its workers and the commands all use
// the same one). Thread-safe. `play_reserved` blocks until the audio has played or was stopped:
// run it on the blocking pool or a thread of its own, never on the main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kelo::player {

// Decoded audio: interleaved float samples.
struct Decoded {
  std::vector<float> samples;
  int rate = 0;
  int channels = 0;
  std::size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
};

// Decodes a compressed or WAV file held in memory. The failure's sentence is the decoder's text.
Result<Decoded> decode(std::span<const std::uint8_t> bytes);

class Queue;

// An output device, ready for playback queues.
class Output {
 public:
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The device's name as the settings show it (empty when it has none).
  const std::string& device() const;
  // A playback queue for audio of this rate and channel count; failure: the server's text.
  Result<std::shared_ptr<Queue>> queue(int rate, int channels);

  struct Impl;
  explicit Output(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The device a stored name means (pick_device), else the system's default output.
// Failure: "No audio output: {}" with the server's text.
Result<std::unique_ptr<Output>> open_output(const std::optional<std::string>& name);

// Plays appended audio in order; `wait` blocks until everything has played or `stop` was called.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual void append(std::vector<float> samples) = 0;
  // Seals the queue (nothing is appended afterwards) and waits for the end.
  virtual void wait() = 0;
  virtual void stop() = 0;
  // False when there was nothing to change (already paused, not paused, or ended).
  virtual bool pause() = 0;
  virtual bool resume() = 0;
};

class Player {
 public:
  Player();

  // Takes the next reservation number (the counter's new value).
  std::uint64_t reserve() const;
  std::uint64_t reservation() const;

  // Plays `audio` if `number` is still the newest reservation when it begins and again when
  // its queue is installed; `start` runs once, just as playback begins (under the player's
  // lock: it must not call back into the player). An overtaken reservation returns without
  // error and plays nothing. Failures: "Couldn't decode audio: {}", "No audio output: {}", or
  // the server's text when the queue cannot be made.
  Status play_reserved(std::span<const std::uint8_t> audio, std::uint64_t number,
                       const std::function<void()>& start) const;

  // Voids every outstanding reservation and stops the current playback.
  void stop() const;
  // Stops the current playback only.
  void stop_current() const;
  // Pause and resume the current playback; true when this call changed it.
  bool pause_current() const;
  bool resume_current() const;
  bool is_playing() const;

  // The output device for later playbacks; a name that is empty or only white space means the
  // system default.
  void set_output(const std::optional<std::string>& name) const;
  std::optional<std::string> output() const;

  // Starts the two-tone listening chime (210 ms) on its own thread and returns at once. It takes
  // no reservation, so stops do not cut it short; without an output it stays silent. The player
  // owns the thread: the last copy of the player joins the chimes still sounding.
  void chime() const;

 private:
  struct Shared {
    std::mutex current_mutex;
    std::shared_ptr<Queue> current;
    std::atomic<std::uint64_t> reservation{0};
    mutable std::mutex output_mutex;
    std::optional<std::string> output;
    // Chimes still sounding or finished but not yet joined; joined on destruction.
    std::mutex chimes_mutex;
    std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> chimes;
  };
  std::shared_ptr<Shared> shared_;
};

// The chime's samples: 660 Hz for 90 ms, then 990 Hz for 120 ms, at 0.15 of full scale.
inline constexpr int kChimeRateHz = 48000;
std::vector<float> chime_samples();

}  // namespace kelo::player
