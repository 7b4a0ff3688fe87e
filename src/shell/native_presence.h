#pragma once
// The assistant's presence in the tray: a small animated figure, one row of eight frames for
// each of twelve character states. The main window's page reports the state it shows with
// `set_native_presence`; a background task redraws the tray icon every 250 ms while that state
// moves and names the state in the tray's tooltip.
//
// The tray takes its icons as files, so `start` cuts the compiled-in sprite sheet into its 96
// frames and writes each as a PNG file under the data folder, once per version and off the
// main thread; the animation only switches between those files.
//
// Threads: `set_native_presence` runs on the main thread, the animation on the async runtime;
// `NativePresence`'s lock is held only to copy or store its three fields.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "shell/character_state.h"
#include "shell/png_image.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"
#include "util/runtime.h"

namespace kelo::native_presence {

inline constexpr std::chrono::milliseconds kTick{250};

// The tooltip's words for a state ("Ready when you are", "Listening", ...).
std::string_view label(CharacterState state);
// Idle, waiting, error and sleeping hold still.
bool is_animated(CharacterState state);

class Animation;

// What the page last reported, and the tray animation that draws it once set-up started one.
class NativePresence {
 public:
  struct Snapshot {
    bool reduced_motion = true;
    CharacterState state = CharacterState::Idle;
    Clock::Instant since;  // the last change of state or reduced_motion
  };

  explicit NativePresence(Clock::Instant since) { value_.since = since; }

  Snapshot get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Stores both and restarts the cycle when either differs; reporting the same again changes
  // nothing. True when something changed.
  bool set(CharacterState state, bool reduced_motion, Clock::Instant now);

  // The animation that draws the presence; false (and nothing changes) when one is kept already.
  bool keep_animation(std::shared_ptr<Animation> animation);
  bool has_animation() const;
  // Stops the animation, if any (tests; quitting ends it with the runtime).
  void stop_animation();
  // The reported state changed: the animation draws it.
  void wake_animation();

 private:
  mutable std::mutex mutex_;
  Snapshot value_;
  std::shared_ptr<Animation> animation_;
};

// The body of the command: honoured from the window "main" only.
void set_native_presence(platform::App& app, NativePresence& presence, std::string_view window,
                         CharacterState state, bool reduced_motion);

// The frame to show at `now`: 0 while reduced motion is asked for or the state holds still,
// otherwise a cycle of eight frames in two seconds from `since`.
int frame_at(const NativePresence::Snapshot& snapshot, Clock::Instant now);

// The sheet cut into its 96 frames, indexed state * 8 + frame.
Result<std::vector<png::Image>> cut_frames(const png::Image& sheet);

// Redraws the tray from `presence`; remembers what it drew last.
class Animator {
 public:
  Animator(platform::App& app, const NativePresence& presence,
           std::vector<std::filesystem::path> frame_files);
  // One tick: touches the tray only when the state or the frame changed. True while the shown
  // state moves, that is, while another tick will show something new.
  bool tick();

 private:
  platform::App& app_;
  const NativePresence& presence_;
  std::vector<std::filesystem::path> frames_;
  std::optional<CharacterState> last_state_;
  int last_frame_ = 0;
};

// The running animation. It ticks every 250 ms on the async runtime only while the state
// moves; a still state costs no wake-ups, and a reported change (`wake`) starts the ticks
// again. Ends with `stop` or when the runtime shuts down (its timer is cancelled then).
class Animation : public std::enable_shared_from_this<Animation> {
 public:
  static std::shared_ptr<Animation> run(platform::App& app, std::unique_ptr<Animator> animator);
  // The reported state changed: draw it and tick while it moves.
  void wake();
  void stop();

 private:
  Animation(platform::App& app, std::unique_ptr<Animator> animator)
      : app_(app), animator_(std::move(animator)) {}
  void fire();

  platform::App& app_;
  std::unique_ptr<Animator> animator_;  // touched only by the one pending tick
  std::mutex mutex_;
  bool stopped_ = false;
  bool armed_ = false;  // a tick is queued, running or waiting on its timer
  bool woken_ = false;  // a change arrived while a tick was armed
};

// Starts the animation with the compiled-in sprite sheet's frames in "tray/<version>" under the
// data folder. The frames are written once per version, on the blocking pool; until they are
// there the tray keeps the icon it was built with. A sheet or folder that fails is logged.
Status start(platform::App& app, NativePresence& presence);
// The same with a given sheet and folder (tests).
Status start_from(platform::App& app, NativePresence& presence,
                  std::span<const std::uint8_t> sheet_png, const std::filesystem::path& folder);

}  // namespace kelo::native_presence

namespace kelo::json {
template <>
struct EnumNames<native_presence::CharacterState> {
  using S = native_presence::CharacterState;
  static constexpr std::array names{
      std::pair{S::Idle, "idle"},
      std::pair{S::Listening, "listening"},
      std::pair{S::Thinking, "thinking"},
      std::pair{S::Working, "working"},
      std::pair{S::Researching, "researching"},
      std::pair{S::Coding, "coding"},
      std::pair{S::Writing, "writing"},
      std::pair{S::Waiting, "waiting"},
      std::pair{S::Speaking, "speaking"},
      std::pair{S::Success, "success"},
      std::pair{S::Error, "error"},
      std::pair{S::Sleeping, "sleeping"},
  };
};
}  // namespace kelo::json
