#pragma once
// The meeting recorder as the shell sees it (`MeetingControl`): builds and owns
// `meeting::Meetings` at start-up, answers whether a meeting would be lost by quitting or
// updating, toggles a meeting from the tray and the shortcut, and ends a meeting with the
// application.
//
// Threads: `busy` is quick and may be called from any thread; `toggle` blocks (it runs as a
// task); `shut_down` waits briefly (at most a second) for the recorder and the uploader to end.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "meetings/meeting.h"
#include "state/subsystems.h"

namespace kelo::meeting {

class MeetingService final : public MeetingControl {
 public:
  explicit MeetingService(Deps deps = {}) : deps_(std::move(deps)) {}

  void install(platform::App& app, AppState& state) override;
  bool busy(platform::App& app) override;
  void toggle(platform::App& app) override;
  Result<Json> start(platform::App& app, const std::optional<std::string>& title) override;
  Json stop(platform::App& app) override;
  Json state(platform::App& app) override;
  // Ends a recording and its upload (what is not sent stays on disk); run() calls it when Kelo
  // quits, before the runtime and the windows go.
  void shut_down() override;

  // The recorder's record; none before install.
  std::shared_ptr<Meetings> meetings() const { return meetings_; }

 private:
  Deps deps_;
  // Built by install, with the shared state it reports to.
  std::shared_ptr<Meetings> meetings_;
};

}  // namespace kelo::meeting
