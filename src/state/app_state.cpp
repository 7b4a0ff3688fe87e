#include "state/app_state.h"

#include <glib.h>

#include "platform/platform.h"
#include "state/subsystems.h"
#include "util/log.h"
#include "util/text.h"

namespace kelo {

AppState::AppState(platform::App& app, std::filesystem::path prefs_path_in, prefs::Prefs prefs_in,
                   std::optional<auth::Session> session_in,
                   std::shared_ptr<const Subsystems> parts_in)
    : session(std::move(session_in)),
      prefs_path(std::move(prefs_path_in)),
      app_(app),
      parts_(std::move(parts_in)),
      prefs_(std::move(prefs_in)) {
  modes::VoiceStatus status;
  status.mode = prefs_.voice_mode;
  voice_status.set(std::move(status));
}

Result<api::Client> AppState::client() const {
  return session.with([](const std::optional<auth::Session>& s) -> Result<api::Client> {
    if (!s) return fail(std::string(kSignInFirst));
    return api::Client(s->server_url, s->token);
  });
}

prefs::Prefs AppState::prefs() const {
  std::lock_guard lock(prefs_mutex_);
  return prefs_;
}

std::string AppState::agent_name() const {
  std::lock_guard lock(prefs_mutex_);
  if (prefs_.agent_name && !trim_white_space(*prefs_.agent_name).empty()) return *prefs_.agent_name;
  return std::string(kDefaultAgentName);
}

prefs::Prefs AppState::update_prefs(const std::function<void(prefs::Prefs&)>& change) {
  std::lock_guard lock(prefs_mutex_);
  change(prefs_);
  prefs_writer_.save(prefs_);
  return prefs_;
}

void AppState::flush_prefs() { prefs_writer_.flush(); }

std::string_view trim_white_space(std::string_view text) { return text::trim_white_space(text); }

std::string fail(AppState& state, const api::ApiError& error) {
  if (error.is_session_ended()) signed_out(state);
  return error.message();
}

namespace {

// Everything signing out does but the keychain.
void forget_session(AppState& state) {
  state.session.set(std::nullopt);
  // The next account must not see this one's briefs, nor start from its brief watermark.
  state.briefs.set({});
  state.update_prefs([](prefs::Prefs& p) {
    p.conversation_id.reset();
    p.last_seen.reset();
  });
  (void)state.app().emit("session-expired", Json(nullptr));
  state.parts().computer->kick(state.app());
}

}  // namespace

void signed_out(AppState& state) {
  auth::clear_quiet(state.app().keyring());
  forget_session(state);
}

void show_main(platform::App& app) {
  if (!app.has_window("main")) return;
  (void)app.unminimize_window("main");
  (void)app.show_window("main");
  (void)app.focus_window("main");
}

void set_meeting_tray(AppState& state, bool recording) {
  platform::App& app = state.app();
  if (auto item = state.tray_meeting.get())
    (void)app.set_tray_item_text(*item, recording ? "Stop meeting notes" : "Take meeting notes");
  if (app.has_tray()) (void)app.set_tray_tooltip(recording ? "Kelo (taking notes)" : "Kelo");
}

std::optional<std::filesystem::path> voice_root(platform::App& app) {
  auto data = app.data_dir();
  if (!data) return std::nullopt;
  return *data / "vosk";
}

bool is_reading_aloud(AppState& state) { return state.read_aloud.get().has_value(); }

namespace cmd {

Status sign_out(AppState& state) {
  // Signed out here whatever the keychain says; but a token the keychain kept (a locked
  // keyring) would sign the person in again at the next start, so they are told, on the page
  // that asked (a desktop may have no notification service).
  auto cleared = auth::clear(state.app().keyring());
  forget_session(state);
  if (cleared) return ok_status();
  log::warn(log::kTarget, "sign out: {}", cleared.error().sentence);
  return fail(
      fmt::format("{}. You're signed out now, but Kelo may sign you in again when it "
                  "next starts.",
                  cleared.error().sentence));
}

Status start_listening(AppState& state) {
  auto client = state.client();
  if (!client) return unexpected(client.error());
  return state.parts().voice->start_listening(state.app());
}

modes::VoiceStatus voice_status(AppState& state) {
  publish_voice_status(state);
  return state.voice_status.get();
}

std::vector<Json> latest_briefs(AppState& state) { return state.briefs.get(); }

prefs::Prefs get_prefs(AppState& state) { return state.prefs(); }

void stop_speaking(AppState& state) {
  auto& voice = *state.parts().voice;
  voice.stop_playback(state.app());
  voice.stop_speaking(state.app());
  if (is_reading_aloud(state)) read_aloud_state(state.app(), "stopped");
}

void pause_speaking(AppState& state) {
  if (state.parts().voice->pause_playback(state.app()) && is_reading_aloud(state))
    read_aloud_state(state.app(), "paused");
}

void resume_speaking(AppState& state) {
  if (state.parts().voice->resume_playback(state.app()) && is_reading_aloud(state))
    read_aloud_state(state.app(), "playing");
}

}  // namespace cmd

}  // namespace kelo
