#pragma once
// Read-aloud and voice choice: texts spoken in the user's server voice, samples of a voice, the
// server's voice list and the saved choice.
//
// A read-aloud or preview takes a playback reservation (stopping whatever plays), marks itself
// as the current read-aloud in AppState, tells the voice thread that speech plays (wake
// detection and announcements wait), fetches the audio and plays it; at its end only the
// command that still owns the mark closes the bracket, so overlapping commands send one
// `Speaking{false}` between them.
//
// Threads: blocking; call from a task on the async runtime, never the main thread.

#include <string_view>

#include "util/json.h"
#include "util/result.h"
#include "voice/voice.h"

namespace kelo {
class AppState;
}

namespace kelo::voice {

// Answers after the playback has ended, was stopped or was superseded.
Status speak_text(AppState& state, const Voice& voice, std::string_view text);
Status preview_voice(AppState& state, const Voice& voice, const Json& choices);
// The server's JSON, unchanged.
Result<Json> voice_options(AppState& state, std::string_view page_token);
Result<Json> save_voice(AppState& state, const Json& choices);

}  // namespace kelo::voice
