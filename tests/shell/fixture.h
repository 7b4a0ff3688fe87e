#pragma once
// A running application for the shell's tests: the recording platform over a temp data folder,
// the other subsystems replaced by counters, and a recording host for set-up.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/greeting.h"
#include "shell/native_presence.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace kelo::testing {

inline const auth::Session kSession{"https://kelo.example.test", "tok"};

class RecordingSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.push_back(fmt::format("{} {}: {}",
                                level == log::Level::Warn   ? "WARN"
                                : level == log::Level::Info ? "INFO"
                                                            : "OTHER",
                                target, message));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Counts what would reach the voice thread, meetings, the computer loop and the loaders.
struct Counters {
  std::atomic<int> listens{0}, cancels{0}, toggles{0}, kicks{0}, wake_loads{0}, voice_spawns{0},
      briefs_loops{0}, agent_loops{0}, meetings_registered{0}, computers_registered{0};
  std::mutex mutex;
  std::vector<modes::VoiceMode> modes_sent;
  std::vector<bool> mic_tests;
  std::atomic<bool> meeting_busy{false};
  std::atomic<bool> assets_ready{false};
};

class ShellFixture {
 public:
  ShellFixture() {
    FakeSubsystems f;
    f.computer->on_kick = [c = counters](platform::App&) { ++c->kicks; };
    f.wake->on_start_loader = [c = counters](platform::App&) { ++c->wake_loads; };
    f.voice->on_start_listening = [c = counters](platform::App&) {
      ++c->listens;
      return ok_status();
    };
    f.wake->on_assets_ready = [c = counters](const std::filesystem::path&) {
      return c->assets_ready.load();
    };
    f.meetings->on_busy = [c = counters](platform::App&) { return c->meeting_busy.load(); };
    f.meetings->on_toggle = [c = counters](platform::App&) { ++c->toggles; };
    f.voice->on_spawn = [c = counters](platform::App&, modes::VoiceMode,
                                       const std::optional<std::string>&,
                                       const std::optional<std::string>&) { ++c->voice_spawns; };
    f.voice->on_set_mode = [c = counters](platform::App&, modes::VoiceMode m) {
      std::lock_guard lock(c->mutex);
      c->modes_sent.push_back(m);
    };
    f.voice->on_cancel_listening = [c = counters](platform::App&) { ++c->cancels; };
    f.voice->on_mic_test = [c = counters](platform::App&, bool on) {
      std::lock_guard lock(c->mutex);
      c->mic_tests.push_back(on);
      return ok_status();
    };
    f.meetings->on_install = [c = counters](platform::App&) { ++c->meetings_registered; };
    f.computer->on_install = [c = counters](platform::App&) { ++c->computers_registered; };
    f.background->on_start_briefs = [c = counters](platform::App&) { ++c->briefs_loops; };
    f.background->on_start_agent_name = [c = counters](platform::App&) { ++c->agent_loops; };
    parts = f.record();
    shell = std::make_unique<Shell>(app, parts, app.clock().now());
  }

  ~ShellFixture() { stop_background(); }

  // Stops what runs for ever (the tray animation, a greeting's timer) so the runtime drains.
  void stop_background() {
    shell->presence.stop_animation();
    {
      std::lock_guard lock(shell->greeting.mutex);
      if (shell->greeting.timer) shell->greeting.timer->cancel();
    }
    app.runtime().drain();
  }

  // AppState as set-up would make it, for tests of what runs after set-up.
  AppState& with_state(std::optional<auth::Session> session = std::nullopt,
                       prefs::Prefs prefs = {}) {
    shell->state = std::make_shared<AppState>(app, dir / "data" / "state.json", std::move(prefs),
                                              std::move(session), parts);
    return *shell->state;
  }
  // The state set-up or `with_state` built.
  AppState& app_state() { return *shell->state; }

  bool visible(const std::string& label) {
    std::lock_guard lock(app.mutex);
    auto it = app.windows.find(label);
    return it != app.windows.end() && it->second.visible;
  }
  int count(const std::string& call) {
    auto calls = app.calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  TempDir dir;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::shared_ptr<Subsystems> parts;
  // What run() keeps; it outlives the platform's runtime, as in run().
  std::unique_ptr<Shell> shell;
  FakePlatform app{dir / "data", dir / "logs"};
};

}  // namespace kelo::testing
