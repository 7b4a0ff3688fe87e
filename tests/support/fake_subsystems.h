#pragma once
// Subsystems for the shell's tests whose every operation is a replaceable function, so a test
// counts or scripts exactly what reaches the voice thread, the wake loader, meetings, the
// computer loop and the background loops. Unset functions do nothing (and answer success), which
// is what a test that does not look at them wants.
//
//   auto parts = fake_subsystems();
//   fake(parts).voice->on_start_listening = [&](platform::App&) { ++listens; return ok_status(); };
//   app.manage(parts);

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/subsystems.h"

namespace kelo::testing {

class FakeVoice final : public VoiceControl {
 public:
  std::function<void(platform::App&, modes::VoiceMode, const std::optional<std::string>&,
                     const std::optional<std::string>&)>
      on_spawn;
  std::function<Status(platform::App&)> on_start_listening;
  std::function<void(platform::App&)> on_cancel_listening, on_stop_speaking, on_stop_playback;
  std::function<void(platform::App&, modes::VoiceMode)> on_set_mode;
  std::function<Status(platform::App&, bool)> on_mic_test;
  std::function<bool(platform::App&)> on_pause_playback, on_resume_playback, on_idle;
  std::function<void(platform::App&, std::string)> on_announce;
  std::function<void(platform::App&, const std::optional<std::string>&)> on_set_input_device;
  std::function<void(platform::App&, const std::string&)> on_set_output_device;

  void spawn(platform::App& app, modes::VoiceMode mode, const std::optional<std::string>& in,
             const std::optional<std::string>& out) override {
    if (on_spawn) on_spawn(app, mode, in, out);
  }
  Status start_listening(platform::App& app) override {
    return on_start_listening ? on_start_listening(app) : ok_status();
  }
  void cancel_listening(platform::App& app) override {
    if (on_cancel_listening) on_cancel_listening(app);
  }
  void set_mode(platform::App& app, modes::VoiceMode mode) override {
    if (on_set_mode) on_set_mode(app, mode);
  }
  Status mic_test(platform::App& app, bool on) override {
    return on_mic_test ? on_mic_test(app, on) : ok_status();
  }
  void set_input_device(platform::App& app, const std::optional<std::string>& name) override {
    if (on_set_input_device) on_set_input_device(app, name);
  }
  void set_output_device(platform::App& app, const std::string& name) override {
    if (on_set_output_device) on_set_output_device(app, name);
  }
  void stop_speaking(platform::App& app) override {
    if (on_stop_speaking) on_stop_speaking(app);
  }
  void stop_playback(platform::App& app) override {
    if (on_stop_playback) on_stop_playback(app);
  }
  bool pause_playback(platform::App& app) override {
    return on_pause_playback ? on_pause_playback(app) : false;
  }
  bool resume_playback(platform::App& app) override {
    return on_resume_playback ? on_resume_playback(app) : false;
  }
  bool idle(platform::App& app) override { return on_idle ? on_idle(app) : false; }
  void announce(platform::App& app, std::string audio) override {
    if (on_announce) on_announce(app, std::move(audio));
  }
};

class FakeWake final : public WakeControl {
 public:
  std::function<void(platform::App&)> on_start_loader;
  std::function<std::string(std::string_view)> on_phrase_text;
  std::function<bool(const std::filesystem::path&)> on_assets_ready;
  std::function<Status(platform::App&)> on_prepare_voice;

  void start_loader(platform::App& app) override {
    if (on_start_loader) on_start_loader(app);
  }
  std::string phrase_text(std::string_view name) override {
    return on_phrase_text ? on_phrase_text(name) : default_wake_phrase_text(name);
  }
  bool assets_ready(const std::filesystem::path& root) override {
    return on_assets_ready ? on_assets_ready(root) : default_assets_ready(root);
  }
  Status prepare_voice(platform::App& app) override {
    return on_prepare_voice ? on_prepare_voice(app) : WakeControl::prepare_voice(app);
  }
};

class FakeMeetings final : public MeetingControl {
 public:
  std::function<void(platform::App&)> on_install, on_toggle;
  std::function<bool(platform::App&)> on_busy;

  void install(platform::App& app) override {
    if (on_install) on_install(app);
  }
  bool busy(platform::App& app) override { return on_busy ? on_busy(app) : false; }
  void toggle(platform::App& app) override {
    if (on_toggle) on_toggle(app);
  }
};

class FakeComputer final : public ComputerControl {
 public:
  std::function<void(platform::App&)> on_install, on_kick;

  void install(platform::App& app) override {
    if (on_install) on_install(app);
  }
  void kick(platform::App& app) override {
    if (on_kick) on_kick(app);
  }
};

class FakeBackground final : public BackgroundControl {
 public:
  std::function<void(platform::App&)> on_start_briefs, on_start_agent_name, on_stop;

  void start_briefs(platform::App& app) override {
    if (on_start_briefs) on_start_briefs(app);
  }
  void start_agent_name(platform::App& app) override {
    if (on_start_agent_name) on_start_agent_name(app);
  }
  void stop(platform::App& app) override {
    if (on_stop) on_stop(app);
  }
};

// A record with every member faked, and typed access to the fakes.
struct FakeSubsystems {
  std::shared_ptr<FakeVoice> voice = std::make_shared<FakeVoice>();
  std::shared_ptr<FakeWake> wake = std::make_shared<FakeWake>();
  std::shared_ptr<FakeMeetings> meetings = std::make_shared<FakeMeetings>();
  std::shared_ptr<FakeComputer> computer = std::make_shared<FakeComputer>();
  std::shared_ptr<FakeBackground> background = std::make_shared<FakeBackground>();

  std::shared_ptr<Subsystems> record() const {
    auto parts = std::make_shared<Subsystems>();
    parts->voice = voice;
    parts->wake = wake;
    parts->meetings = meetings;
    parts->computer = computer;
    parts->background = background;
    return parts;
  }
};

}  // namespace kelo::testing
