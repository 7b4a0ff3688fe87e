#include "shell/voice_commands.h"

#include <string>
#include <utility>

#include "state/app_state.h"
#include "voice/read_aloud.h"
#include "voice/voice.h"

namespace kelo::commands {

namespace {

template <class T>
Reply answer_status(Result<T> result) {
  if (!result) return unexpected(std::move(result).error());
  if constexpr (std::is_same_v<T, std::monostate>) {
    return nothing();
  } else {
    return Answer(std::move(result).value());
  }
}

// The voice thread's handle, registered when set-up spawns the thread.
Result<std::shared_ptr<voice::Voice>> voice_handle(const Call& call) {
  if (!call.app.try_state<AppState>()) return unexpected(not_ready(call));
  auto voice = call.app.try_state<voice::Voice>();
  if (!voice) return unexpected(not_ready(call));
  return voice;
}

}  // namespace

Reply speak_text(const Call& call) {
  auto text = arg<std::string>(call, "text");
  if (!text) return unexpected(std::move(text).error());
  auto voice = voice_handle(call);
  if (!voice) return unexpected(std::move(voice).error());
  return answer_status(voice::speak_text(call.app, **voice, *text));
}

Reply preview_voice(const Call& call) {
  auto choices = arg<Json>(call, "choices");
  if (!choices) return unexpected(std::move(choices).error());
  auto voice = voice_handle(call);
  if (!voice) return unexpected(std::move(voice).error());
  return answer_status(voice::preview_voice(call.app, **voice, *choices));
}

Reply voice_options(const Call& call) {
  auto token = arg<std::string>(call, "pageToken");
  if (!token) return unexpected(std::move(token).error());
  if (!call.app.try_state<AppState>()) return unexpected(not_ready(call));
  return answer_status(voice::voice_options(call.app, *token));
}

Reply save_voice(const Call& call) {
  auto choices = arg<Json>(call, "choices");
  if (!choices) return unexpected(std::move(choices).error());
  if (!call.app.try_state<AppState>()) return unexpected(not_ready(call));
  return answer_status(voice::save_voice(call.app, *choices));
}

}  // namespace kelo::commands
