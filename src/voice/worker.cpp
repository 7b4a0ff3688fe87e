#include "voice/worker.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>

#include "client/api.h"
#include "client/errors.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "util/json.h"
#include "util/runtime.h"
#include "voice/wav.h"

namespace kelo::voice {

namespace {

// How long a reply without speech stays on screen before the turn ends.
constexpr auto kSilentReplyPause = std::chrono::seconds(4);

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits that padding leaves over must be zero in the canonical form.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

void start_turn_worker(AppState& state, Submission submission) {
  state.app().runtime().spawn(
      [&state, s = std::move(submission)]() mutable { run_turn(state, std::move(s)); });
}

void run_turn(AppState& state, Submission s) {
  platform::App& app = state.app();
  const std::string id = s.request_id;
  auto still_current = [&] { return s.generation->load() == s.turn && state.requests.current(id); };

  std::optional<std::string> error;
  std::optional<api::VoiceTurn> reply;
  auto client = state.client();
  if (!client) {
    error = client.error().sentence;
  } else {
    prefs::Prefs prefs = state.prefs();
    auto wav = wav::encode(s.audio, 16000);
    // Quitting drops the wait too, so the runtime's shutdown is not held up by the server.
    std::stop_token quitting = app.runtime().stopping();
    client->abandon_unless([&state, id, quitting] {
      return state.requests.current(id) && !quitting.stop_requested();
    });
    client->abandon_on(state.requests.abort_of(id));  // Stop closes the connection at once
    auto answer = client->voice_turn(std::string(wav.begin(), wav.end()), id, prefs.speak_replies,
                                     prefs.conversation_id);
    if (answer && !state.requests.current(id))
      answer = unexpected(api::ApiError::server("Reply stopped.", 409));
    if (answer) {
      reply = std::move(answer).value();
    } else {
      error = fail(state, answer.error());
    }
  }

  // The thread has moved on, or Kelo is quitting: say nothing.
  if (!still_current() || app.runtime().stopping().stop_requested()) return;
  if (error) {
    if (s.generation->load() == s.turn) (void)app.emit("voice-error", Json{{"message", *error}});
    (void)s.commands.send(TurnDone{After::Failed, s.turn});
    return;
  }

  After after = reply->sleep              ? After::Sleep
                : reply->end_conversation ? After::EndConversation
                                          : After::Normal;
  std::optional<std::string> audio_b64 = std::exchange(reply->audio_b64, std::nullopt);
  bool applied = state.requests.if_current(id, [&] {
    state.update_prefs([&](prefs::Prefs& p) { p.conversation_id = reply->conversation_id; });
    Json result = json::write(*reply);
    result["request_id"] = id;
    (void)app.emit("voice-result", result);
    s.presenting->store(true);
    (void)app.emit("listen-state", Json{{"state", "speaking"}, {"detail", reply->reply}});
  });
  if (!applied) return;
  if (after == After::Sleep || after == After::EndConversation)
    (void)s.commands.send(ReplyReady{after, s.turn});

  if (!audio_b64) {
    app.runtime().after(app.clock(), kSilentReplyPause,
                        [commands = s.commands, after, turn = s.turn] {
                          (void)commands.send(TurnDone{after, turn});
                        });
    return;
  }
  auto audio = decode_base64(*audio_b64);
  if (!audio) {
    (void)s.commands.send(TurnDone{after, s.turn});
    return;
  }
  app.runtime().spawn_blocking([player = s.player, audio = std::move(*audio),
                                reservation = s.reservation, commands = s.commands, after,
                                turn = s.turn] {
    (void)player.play_reserved(audio, reservation, [] {});
    (void)commands.send(TurnDone{after, turn});
  });
}

void start_announcement(AppState& state, Announcement a) {
  state.app().runtime().spawn_blocking([a = std::move(a)] {
    std::uint64_t reservation = a.player.reserve();
    a.player.stop_current();
    (void)a.player.play_reserved(a.audio, reservation, [] {});
    (void)a.commands.send(TurnDone{After::Normal, a.turn});
  });
}

}  // namespace kelo::voice
