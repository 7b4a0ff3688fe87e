#include "meetings/meeting_service.h"

#include "meetings/meeting_upload.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/runtime.h"

namespace kelo::meeting {

void MeetingService::install(platform::App& app) {
  meetings_ = std::make_shared<Meetings>(deps_);
  if (!app.manage(meetings_)) meetings_ = app.try_state<Meetings>();
  // Quitting stops the runtime first: a meeting ends then, while the windows still answer.
  on_quit_.emplace(app.runtime().stopping(),
                   std::function<void()>([meetings = meetings_] { meetings->shut_down(); }));
  // What an earlier run left unsent goes out now, off the main thread.
  app.runtime().spawn_blocking([&app] { resume_kept(app, app.runtime().stopping()); });
}

bool MeetingService::busy(platform::App& app) {
  auto meetings = app.try_state<Meetings>();
  return meetings && meetings->busy();
}

void MeetingService::toggle(platform::App& app) {
  if (!app.try_state<Meetings>()) {
    log::warn(kLogTarget, "meeting toggle before start-up finished");
    return;
  }
  meeting::toggle(app);
}

void MeetingService::shut_down() {
  if (meetings_) meetings_->shut_down();
}

}  // namespace kelo::meeting
