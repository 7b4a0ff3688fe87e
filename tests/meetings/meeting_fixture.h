#pragma once
// A signed-in application on the recording fake platform, talking to the fake assistant server,
// with the shared state and the meetings record built on it, and what the meeting asks of the
// voice thread counted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "meetings/meeting.h"
#include "state/app_state.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace kelo::testing {

// A clock whose waits end at once and are written down, so retry waits take no time.
class NotingClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void set_alarm(Duration d, std::shared_ptr<Alarm> alarm) override {
    {
      std::lock_guard lock(mutex);
      slept.push_back(d);
    }
    alarm->ring();
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex);
    return slept;
  }

  mutable std::mutex mutex;
  std::vector<Duration> slept;
};

class MeetingApp {
 public:
  explicit MeetingApp(meeting::Deps deps = {}, bool signed_in = true,
                      std::optional<std::string> microphone = std::nullopt,
                      bool count_voice_holds = true)
      : app(dir / "data") {
    std::filesystem::create_directories(dir / "data");
    app.use_clock(clock);
    std::optional<auth::Session> session;
    if (signed_in) session = auth::Session{server.url(), "token-1"};
    prefs::Prefs prefs;
    prefs.input_device = std::move(microphone);
    state = std::make_shared<AppState>(app, dir / "data" / "state.json", prefs, session,
                                       testing::FakeSubsystems{}.record());
    if (count_voice_holds) {
      deps.hold_voice = [this](platform::App&, bool on) {
        std::lock_guard lock(mutex);
        voice_holds.push_back(on);
      };
    }
    api::TimeLimits limits;
    limits.ordinary = std::chrono::seconds(10);
    limits.transfer = std::chrono::seconds(10);
    deps.time_limits = limits;
    meetings = std::make_shared<meeting::Meetings>(*state, std::move(deps));
    state->tray_meeting.set("meeting");
  }
  ~MeetingApp() {
    meetings->shut_down();
    app.runtime().drain();
  }

  std::filesystem::path folder(const std::string& id) const {
    return dir / "data" / "meetings" / id;
  }
  std::vector<bool> holds() const {
    std::lock_guard lock(mutex);
    return voice_holds;
  }
  // Waits until the published state satisfies `pred` (the uploader runs on the runtime).
  template <class Pred>
  bool wait_state(Pred pred, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(meetings->state()) && !meetings->busy()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const auto& c : app.calls())
      if (c.rfind("notify ", 0) == 0) out.push_back(c.substr(7));
    return out;
  }

  TempDir dir;
  FakeServer server;
  NotingClock clock;
  FakePlatform app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<meeting::Meetings> meetings;
  mutable std::mutex mutex;
  std::vector<bool> voice_holds;
};

}  // namespace kelo::testing
