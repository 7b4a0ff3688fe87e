#pragma once
// The voice turn worker and the announcement player.
//
// A recorded utterance goes to the server as a WAV voice turn on the async runtime; while the
// reply is awaited the request is dropped within 40 ms once the turn is no longer current (a
// newer turn, a chat message, a stop). A current reply stores the conversation, reaches the
// page as "voice-result", is spoken when its playback reservation is still the newest, and
// ends with `TurnDone` to the voice thread. A stale worker ends silently.
//
// Threads: the worker runs on the app's runtime, playback on its blocking pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "voice/voice_loop.h"

namespace kelo {
class AppState;
}

namespace kelo::voice {

// Starts the worker of one turn as a task on the app's runtime; returns at once.
void start_turn_worker(AppState& state, Submission submission);
// The worker's body, on the calling thread (the task above runs this).
void run_turn(AppState& state, Submission submission);
// Plays an announcement on the blocking pool and then reports `TurnDone` (Normal).
void start_announcement(AppState& state, Announcement announcement);

// Standard Base64 (with padding); none for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace kelo::voice
