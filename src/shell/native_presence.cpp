#include "shell/native_presence.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "shell/sprite_sheet.h"
#include "util/log.h"
#include "util/version.h"

namespace kelo::native_presence {
namespace {

struct StateInfo {
  std::string_view label;
  bool animated;
};
constexpr std::array<StateInfo, kStates> kInfo{{
    {"Ready when you are", false},
    {"Listening", true},
    {"Thinking", true},
    {"Working", true},
    {"Researching", true},
    {"Building", true},
    {"Writing", true},
    {"Waiting for your approval", false},
    {"Speaking", true},
    {"All done", true},
    {"Something needs attention", false},
    {"Standing by", false},
}};

std::size_t index_of(CharacterState state) { return static_cast<std::size_t>(state); }

}  // namespace

std::string_view label(CharacterState state) { return kInfo[index_of(state)].label; }
bool is_animated(CharacterState state) { return kInfo[index_of(state)].animated; }

bool NativePresence::set(CharacterState state, bool reduced_motion, Clock::Instant now) {
  std::lock_guard lock(mutex_);
  if (value_.state == state && value_.reduced_motion == reduced_motion) return false;
  value_.state = state;
  value_.reduced_motion = reduced_motion;
  value_.since = now;
  return true;
}

bool NativePresence::keep_animation(std::shared_ptr<Animation> animation) {
  std::lock_guard lock(mutex_);
  if (animation_) return false;
  animation_ = std::move(animation);
  return true;
}

bool NativePresence::has_animation() const {
  std::lock_guard lock(mutex_);
  return animation_ != nullptr;
}

void NativePresence::stop_animation() {
  std::shared_ptr<Animation> animation;
  {
    std::lock_guard lock(mutex_);
    animation = animation_;
  }
  if (animation) animation->stop();
}

void NativePresence::wake_animation() {
  std::shared_ptr<Animation> animation;
  {
    std::lock_guard lock(mutex_);
    animation = animation_;
  }
  // Outside the lock: a tick reads the presence under it.
  if (animation) animation->wake();
}

void set_native_presence(platform::App& app, NativePresence& presence, std::string_view window,
                         CharacterState state, bool reduced_motion) {
  // The main window's page alone speaks for the assistant; the overlay and the splash show
  // their own characters and must not move the tray.
  if (window != "main") return;
  if (!presence.set(state, reduced_motion, app.clock().now())) return;
  presence.wake_animation();
}

int frame_at(const NativePresence::Snapshot& snapshot, Clock::Instant now) {
  if (snapshot.reduced_motion || !is_animated(snapshot.state)) return 0;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - snapshot.since);
  if (elapsed.count() < 0) return 0;
  return static_cast<int>((elapsed / kTick) % kFramesPerState);
}

Result<std::vector<png::Image>> cut_frames(const png::Image& sheet) {
  if (sheet.width != kSheetWidthPx || sheet.height != kSheetHeightPx)
    return fail("The tray's sprite sheet has the wrong size.",
                fmt::format("{}x{}, expected {}x{}", sheet.width, sheet.height, kSheetWidthPx,
                            kSheetHeightPx));
  std::vector<png::Image> frames;
  frames.reserve(kStates * kFramesPerState);
  for (int s = 0; s < kStates; ++s)
    for (int f = 0; f < kFramesPerState; ++f)
      frames.push_back(png::crop(sheet, kFramePx * f, kFramePx * s, kFramePx, kFramePx));
  return frames;
}

Animator::Animator(platform::App& app, const NativePresence& presence,
                   std::vector<std::filesystem::path> frame_files)
    : app_(app), presence_(presence), frames_(std::move(frame_files)) {}

bool Animator::tick() {
  const NativePresence::Snapshot now = presence_.get();
  const bool moving = !now.reduced_motion && is_animated(now.state);
  const int frame = frame_at(now, app_.clock().now());
  if (last_state_ == now.state && last_frame_ == frame) return moving;

  if (app_.has_tray()) {
    // Failures are ignored: the next change tries again.
    (void)app_.set_tray_icon(frames_[index_of(now.state) * kFramesPerState + frame]);
    if (last_state_ != now.state)
      (void)app_.set_tray_tooltip(fmt::format("Kelo · {}", label(now.state)));
  }
  last_state_ = now.state;
  last_frame_ = frame;
  return moving;
}

std::shared_ptr<Animation> Animation::run(platform::App& app, std::unique_ptr<Animator> animator) {
  std::shared_ptr<Animation> animation(new Animation(app, std::move(animator)));
  animation->wake();
  return animation;
}

void Animation::wake() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (armed_) {
    woken_ = true;
    return;
  }
  armed_ = true;
  app_.runtime().spawn([self = shared_from_this()] { self->fire(); });
}

void Animation::stop() {
  // A pending tick still fires (within one period) and finds the animation stopped; no timer
  // is kept here, because a timer must not outlive the runtime that owns its clock.
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void Animation::fire() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      armed_ = false;
      return;
    }
    woken_ = false;
  }
  const bool moving = animator_->tick();
  std::lock_guard lock(mutex_);
  if (stopped_) {
    armed_ = false;
  } else if (moving) {
    // The timer keeps itself alive until it fires; a runtime shutting down cancels it.
    (void)app_.runtime().after(app_.clock(), kTick, [self = shared_from_this()] { self->fire(); });
  } else if (woken_) {
    // A change arrived while this tick read the old state.
    app_.runtime().spawn([self = shared_from_this()] { self->fire(); });
  } else {
    armed_ = false;
  }
}

namespace {

constexpr std::string_view kComplete = ".complete";

std::filesystem::path frame_path(const std::filesystem::path& folder, int state, int frame) {
  return folder / fmt::format("presence-{}-{}.png",
                              json::enum_name(static_cast<CharacterState>(state)), frame);
}

std::vector<std::filesystem::path> frame_paths(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  files.reserve(static_cast<std::size_t>(kStates) * kFramesPerState);
  for (int s = 0; s < kStates; ++s)
    for (int f = 0; f < kFramesPerState; ++f) files.push_back(frame_path(folder, s, f));
  return files;
}

// Decodes the sheet and writes its frames into `folder`, then the marker that says they are
// complete (a run stopped half-way writes them again next time).
Status write_frames(std::span<const std::uint8_t> sheet_png, const std::filesystem::path& folder) {
  auto sheet = png::decode(sheet_png);
  if (!sheet) return unexpected(std::move(sheet).error());
  auto frames = cut_frames(*sheet);
  if (!frames) return unexpected(std::move(frames).error());

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(fmt::format("Couldn't create the folder {}: {}", folder.string(), ec.message()));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  const auto files = frame_paths(folder);
  for (std::size_t i = 0; i < files.size(); ++i)
    if (auto written = png::write_file(files[i], (*frames)[i]); !written) return written;
  std::ofstream marker(folder / kComplete);
  if (!marker) return fail(fmt::format("Couldn't write {}", (folder / kComplete).string()));
  return ok_status();
}

void animate(platform::App& app, NativePresence& presence, const std::filesystem::path& folder) {
  auto animation =
      Animation::run(app, std::make_unique<Animator>(app, presence, frame_paths(folder)));
  if (!presence.keep_animation(animation)) {
    // Started twice: keep the first animation running and drop this one.
    animation->stop();
  }
}

}  // namespace

Status start_from(platform::App& app, NativePresence& presence,
                  std::span<const std::uint8_t> sheet_png, const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(folder / kComplete, ec)) {
    animate(app, presence, folder);
    return ok_status();
  }
  // Decoding the sheet and encoding 96 images takes a tenth of a second: not on the main
  // thread, and only once per folder.
  app.runtime().spawn_blocking(
      [&app, &presence, sheet = std::vector<std::uint8_t>(sheet_png.begin(), sheet_png.end()),
       folder] {
        if (auto written = write_frames(sheet, folder); !written) {
          log::error(log::kTarget, "tray animation: {}", written.error().sentence);
          return;
        }
        animate(app, presence, folder);
      });
  return ok_status();
}

Status start(platform::App& app, NativePresence& presence) {
  auto data = app.data_dir();
  if (!data) return fail("Kelo couldn't find its application-data folder.");
  // One folder per version: a new sheet never mixes with the frames of an older one.
  return start_from(app, presence, sprite_sheet_png(), *data / "tray" / std::string(kVersion));
}

}  // namespace kelo::native_presence
