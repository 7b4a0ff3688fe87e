#include "voice/service.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "voice/read_aloud.h"
#include "voice/voice_loop.h"

namespace kelo::voice {

namespace {
constexpr std::string_view kStarting = "Kelo is still starting. Try again in a moment.";
}

VoiceService::VoiceService() = default;

VoiceService::~VoiceService() { shut_down(); }

void VoiceService::spawn(platform::App&, modes::VoiceMode mode,
                         const std::optional<std::string>& input_device,
                         const std::optional<std::string>& output_device) {
  std::lock_guard lock(mutex_);
  // Without the shared state (never installed) there is no thread: commands say Kelo is
  // still starting.
  if (thread_ || !state_) return;
  player::Player player;
  player.set_output(output_device);
  auto idle = std::make_shared<std::atomic<bool>>(true);
  auto loop = std::make_unique<Loop>(*state_, Env::real(*state_), mode, input_device, player, idle);
  voice_ = std::make_shared<Voice>(loop->sender(), player, idle);
  thread_ = std::make_unique<VoiceThread>(std::move(loop));
}

void VoiceService::shut_down() {
  std::unique_ptr<VoiceThread> thread;
  std::shared_ptr<Voice> voice;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    voice = voice_;
  }
  thread.reset();
  if (voice) voice->player().stop();
}

std::shared_ptr<Voice> VoiceService::handle() const {
  std::lock_guard lock(mutex_);
  return voice_;
}

Status VoiceService::start_listening(platform::App&) {
  auto voice = handle();
  if (!voice) return fail(std::string(kStarting));
  voice->send(StartListening{});
  return ok_status();
}

void VoiceService::cancel_listening(platform::App&) {
  if (auto voice = handle()) voice->send(CancelListening{});
}

void VoiceService::set_mode(platform::App&, modes::VoiceMode mode) {
  if (auto voice = handle()) voice->send(SetMode{mode});
}

Status VoiceService::mic_test(platform::App&, bool on) {
  auto voice = handle();
  if (!voice) return on ? Status(fail(std::string(kStarting))) : ok_status();
  voice->send(MicTest{on});
  return ok_status();
}

void VoiceService::stop_speaking(platform::App&) {
  if (auto voice = handle()) voice->send(StopSpeaking{});
}

void VoiceService::stop_playback(platform::App&) {
  if (auto voice = handle()) voice->player().stop();
}

bool VoiceService::pause_playback(platform::App&) {
  auto voice = handle();
  return voice && voice->player().pause_current();
}

bool VoiceService::resume_playback(platform::App&) {
  auto voice = handle();
  return voice && voice->player().resume_current();
}

void VoiceService::set_input_device(platform::App&, const std::optional<std::string>& name) {
  if (auto voice = handle()) voice->send(SetInputDevice{name});
}

void VoiceService::set_output_device(platform::App&, const std::string& name) {
  if (auto voice = handle()) voice->player().set_output(name);
}

bool VoiceService::idle(platform::App&) {
  auto voice = handle();
  return voice && voice->idle();
}

void VoiceService::announce(platform::App&, std::string audio) {
  if (auto voice = handle()) voice->announce(std::vector<std::uint8_t>(audio.begin(), audio.end()));
}

Status VoiceService::speak_text(platform::App&, std::string_view text) {
  auto voice = handle();
  if (!voice) return fail(std::string(kStarting));
  return voice::speak_text(*state_, *voice, text);
}

Status VoiceService::preview_voice(platform::App&, const Json& choices) {
  auto voice = handle();
  if (!voice) return fail(std::string(kStarting));
  return voice::preview_voice(*state_, *voice, choices);
}

Result<Json> VoiceService::voice_options(platform::App&, std::string_view page_token) {
  if (!state_) return fail(std::string(kStarting));
  return voice::voice_options(*state_, page_token);
}

Result<Json> VoiceService::save_voice(platform::App&, const Json& choices) {
  if (!state_) return fail(std::string(kStarting));
  return voice::save_voice(*state_, choices);
}

}  // namespace kelo::voice
