#include "meetings/meeting_service.h"

#include "meetings/meeting_upload.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/runtime.h"

namespace kelo::meeting {
namespace {
constexpr std::string_view kStarting = "Kelo is still starting. Try again in a moment.";
}

void MeetingService::install(platform::App& app, AppState& state) {
  meetings_ = std::make_shared<Meetings>(state, deps_);
  // What an earlier run left unsent goes out now, off the main thread.
  app.runtime().spawn_blocking(
      [meetings = meetings_, quit = app.runtime().stopping()] { resume_kept(*meetings, quit); });
}

bool MeetingService::busy(platform::App&) { return meetings_ && meetings_->busy(); }

void MeetingService::toggle(platform::App&) {
  if (!meetings_) {
    log::warn(kLogTarget, "meeting toggle before start-up finished");
    return;
  }
  meetings_->toggle();
}

Result<Json> MeetingService::start(platform::App&, const std::optional<std::string>& title) {
  if (!meetings_) return fail(std::string(kStarting));
  auto started = meetings_->start(title);
  if (!started) return unexpected(std::move(started).error());
  return json::write(*started);
}

Json MeetingService::stop(platform::App&) {
  if (!meetings_) return json::write(MeetingState{});
  return json::write(meetings_->stop());
}

Json MeetingService::state(platform::App&) {
  if (!meetings_) return json::write(MeetingState{});
  return json::write(meetings_->state());
}

void MeetingService::shut_down() {
  if (meetings_) meetings_->shut_down();
}

}  // namespace kelo::meeting
