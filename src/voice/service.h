#pragma once
// The voice thread as the shell sees it (`VoiceControl`): spawned once at start-up, then driven
// only through its command channel. The entry gives the thread's handle (`handle()`) to the
// meeting recorder and the wake loader, which talk to the thread directly.
//
// Threads: every method may be called from any thread and returns at once.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "state/subsystems.h"
#include "voice/voice.h"

namespace kelo::voice {

class VoiceThread;

class VoiceService final : public VoiceControl {
 public:
  VoiceService();
  ~VoiceService() override;
  void install(platform::App&, AppState& state) override { state_ = &state; }

  void spawn(platform::App& app, modes::VoiceMode mode,
             const std::optional<std::string>& input_device,
             const std::optional<std::string>& output_device) override;
  Status start_listening(platform::App& app) override;
  void cancel_listening(platform::App& app) override;
  void set_mode(platform::App& app, modes::VoiceMode mode) override;
  Status mic_test(platform::App& app, bool on) override;
  void stop_speaking(platform::App& app) override;
  void stop_playback(platform::App& app) override;
  bool pause_playback(platform::App& app) override;
  bool resume_playback(platform::App& app) override;
  void set_input_device(platform::App& app, const std::optional<std::string>& name) override;
  void set_output_device(platform::App& app, const std::string& name) override;

  bool idle(platform::App& app) override;
  void announce(platform::App& app, std::string audio) override;
  Status speak_text(platform::App& app, std::string_view text) override;
  Status preview_voice(platform::App& app, const Json& choices) override;
  Result<Json> voice_options(platform::App& app, std::string_view page_token) override;
  Result<Json> save_voice(platform::App& app, const Json& choices) override;

  // Ends the voice thread (closing its microphone) and stops playback; idempotent.
  void shut_down() override;

  // The running voice thread's handle, for the subsystems that talk to it (the wake word
  // loader, the meeting recorder); null before `spawn` and after `shut_down`.
  std::shared_ptr<Voice> handle() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Voice> voice_;
  std::unique_ptr<VoiceThread> thread_;
  AppState* state_ = nullptr;  // from install, before any other call
};

}  // namespace kelo::voice
