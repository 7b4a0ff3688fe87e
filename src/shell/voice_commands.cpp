#include "shell/voice_commands.h"

#include <string>
#include <utility>

#include "state/app_state.h"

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

}  // namespace

Reply speak_text(const Call& call) {
  KELO_ARG(text, std::string, "text");
  KELO_STATE(state);
  return answer_status(call.parts.voice->speak_text(call.app, text));
}

Reply preview_voice(const Call& call) {
  KELO_ARG(choices, Json, "choices");
  KELO_STATE(state);
  return answer_status(call.parts.voice->preview_voice(call.app, choices));
}

Reply voice_options(const Call& call) {
  KELO_ARG(token, std::string, "pageToken");
  KELO_STATE(state);
  return answer_status(call.parts.voice->voice_options(call.app, token));
}

Reply save_voice(const Call& call) {
  KELO_ARG(choices, Json, "choices");
  KELO_STATE(state);
  return answer_status(call.parts.voice->save_voice(call.app, choices));
}

}  // namespace kelo::commands
