#include "voice/read_aloud.h"

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/api.h"
#include "client/endpoints.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "state/modes.h"
#include "util/runtime.h"

namespace kelo::voice {

namespace {

enum class Kind { ReadAloud, Preview };

// The bracket shared by read-aloud and preview.
Status speak(AppState& state, const Voice& voice, Kind kind,
             const std::function<api::ApiResult<std::string>(const api::Client&)>& fetch) {
  platform::App& app = state.app();
  auto client = state.client();
  if (!client) return unexpected(client.error());

  voice.send(Speaking{true});
  const player::Player& player = voice.player();
  std::uint64_t id = player.reserve();
  player.stop_current();
  state.read_aloud.set(id);
  if (kind == Kind::ReadAloud) read_aloud_state(app, "loading");

  Status outcome = ok_status();
  auto audio = fetch(*client);
  if (!audio) {
    outcome = fail(fail(state, audio.error()));
  } else {
    auto done = std::make_shared<std::promise<Status>>();
    auto finished = done->get_future();
    app.runtime().spawn_blocking([&app, player, kind, id, done, bytes = std::move(audio).value()] {
      auto start = [&app, kind] {
        if (kind == Kind::ReadAloud) {
          read_aloud_state(app, "playing");
        } else {
          (void)app.emit("voice-preview", Json("playing"));
        }
      };
      std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size());
      done->set_value(player.play_reserved(data, id, start));
    });
    try {
      outcome = finished.get();
    } catch (const std::exception& e) {
      // The playback job never ran to its end (the runtime is shutting down).
      outcome = fail(fmt::format("Playback stopped: {}", e.what()));
    }
  }

  bool owned = state.read_aloud.with([id](std::optional<std::uint64_t>& slot) {
    if (slot != id) return false;
    slot.reset();
    return true;
  });
  if (owned) {
    voice.send(Speaking{false});
    if (kind == Kind::ReadAloud) read_aloud_state(app, "stopped");
  }
  return outcome;
}

}  // namespace

Status speak_text(AppState& state, const Voice& voice, std::string_view text) {
  std::string copy(text);
  return speak(state, voice, Kind::ReadAloud,
               [copy](const api::Client& client) { return client.speak(copy); });
}

Status preview_voice(AppState& state, const Voice& voice, const Json& choices) {
  return speak(state, voice, Kind::Preview,
               [&choices](const api::Client& client) { return client.voice_preview(choices); });
}

Result<Json> voice_options(AppState& state, std::string_view page_token) {
  auto client = state.client();
  if (!client) return unexpected(client.error());
  auto options =
      client->get_json(api::endpoint::voice_options(page_token), client->time_limits().transfer);
  if (!options) return fail(fail(state, options.error()));
  return std::move(options).value();
}

Result<Json> save_voice(AppState& state, const Json& choices) {
  auto client = state.client();
  if (!client) return unexpected(client.error());
  auto saved = client->post_json<Json>(api::endpoint::kVoiceSettings, choices);
  if (!saved) return fail(fail(state, saved.error()));
  return std::move(saved).value();
}

}  // namespace kelo::voice
