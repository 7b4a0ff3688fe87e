#include "shell/commands.h"

#include <array>

#include "client/checks.h"
#include "client/records.h"
#include "shell/computer_commands.h"
#include "shell/conversation_commands.h"
#include "shell/greeting.h"
#include "shell/meeting_commands.h"
#include "shell/native_presence.h"
#include "shell/settings.h"
#include "shell/settings_commands.h"
#include "shell/shell.h"
#include "shell/voice_commands.h"
#include "shell/wake_commands.h"
#include "state/app_state.h"
#include "state/modes.h"
#include "state/prefs.h"
#include "state/subsystems.h"
#include "voice/audio.h"

namespace kelo::commands {

namespace detail {

Result<const Json*> lookup(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return static_cast<const Json*>(nullptr);
  const Json* found = nullptr;
  for (const auto& [name, value] : json::members(call.args)) {
    if (name != key) continue;
    if (found != nullptr)
      return unexpected(invalid(call, key, fmt::format("\"{}\" given twice", key)));
    found = &value;
  }
  return found;
}

Failure invalid(const Call& call, std::string_view key, std::string_view message) {
  return Failure{fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, message),
                 {}};
}

}  // namespace detail

Failure not_ready(const Call& call) {
  return Failure{"Kelo is still starting. Try again in a moment.",
                 fmt::format("{}: the shared state is not built yet", call.command)};
}

namespace {

using OptText = std::optional<std::string>;
using Texts = std::vector<std::string>;

// ---- bodies ----------------------------------------------------------------------------------

Reply session(const Call& call) {
  KELO_STATE(state);
  auto address = state.session.with([](const std::optional<auth::Session>& s) {
    return s ? std::optional<std::string>(s->server_url) : std::nullopt;
  });
  if (!address) return nothing();
  return answer(SessionInfo{*address});
}

Reply new_conversation(const Call& call) {
  KELO_STATE(state);
  state.update_prefs([](prefs::Prefs& p) { p.conversation_id.reset(); });
  return nothing();
}

Reply sign_out(const Call& call) {
  KELO_STATE(state);
  if (auto done = cmd::sign_out(state); !done) return unexpected(std::move(done).error());
  return nothing();
}

Reply get_prefs(const Call& call) {
  KELO_STATE(state);
  return answer(cmd::get_prefs(state));
}

Reply start_listening(const Call& call) {
  KELO_STATE(state);
  auto started = cmd::start_listening(state);
  if (!started) return unexpected(std::move(started).error());
  return nothing();
}

Reply cancel_listening(const Call& call) {
  call.parts.voice->cancel_listening(call.app);
  return nothing();
}

Reply stop_speaking(const Call& call) {
  KELO_STATE(state);
  cmd::stop_speaking(state);
  return nothing();
}

Reply pause_speaking(const Call& call) {
  KELO_STATE(state);
  cmd::pause_speaking(state);
  return nothing();
}

Reply resume_speaking(const Call& call) {
  KELO_STATE(state);
  cmd::resume_speaking(state);
  return nothing();
}

Reply voice_status(const Call& call) {
  KELO_STATE(state);
  return answer(cmd::voice_status(state));
}

Reply choose_voice_mode(const Call& call) {
  KELO_ARG(mode, modes::VoiceMode, "mode");
  KELO_STATE(state);
  set_voice_mode(state, mode);
  return nothing();
}

// Blocks for one round trip to the sound server; a list that cannot be read is empty.
Reply audio_devices(const Call&) { return answer(audio::list_devices()); }

Reply mic_test(const Call& call) {
  KELO_ARG(on, bool, "on");
  auto tested = call.parts.voice->mic_test(call.app, on);
  if (!tested) return unexpected(std::move(tested).error());
  return nothing();
}

Reply latest_briefs(const Call& call) {
  KELO_STATE(state);
  return answer(cmd::latest_briefs(state));
}

Reply default_server(const Call&) {
  std::string_view address = api::kHostedServer;
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return answer(std::string(address));
}

Reply greeting_ready(const Call& call) {
  KELO_SHELL(shell);
  greeting::greeting_ready(call.app, shell.greeting, call.window);
  return nothing();
}

Reply finish_greeting(const Call& call) {
  KELO_SHELL(shell);
  greeting::finish_greeting(call.app, shell.greeting, call.window);
  return nothing();
}

Reply set_native_presence(const Call& call) {
  KELO_ARG(state, native_presence::CharacterState, "state");
  KELO_ARG(reduced_motion, bool, "reducedMotion");
  KELO_SHELL(shell);
  native_presence::set_native_presence(call.app, shell.presence, call.window, state,
                                       reduced_motion);
  return nothing();
}

constexpr Runs kMain = Runs::Main;
constexpr Runs kTask = Runs::Task;

// The order of the page's documentation; each entry says where its body runs.
constexpr std::array<Command, 52> kTable{{
    {"session", kMain, session},
    {"default_server", kMain, default_server},
    {"reset_computer", kTask, settings::reset_computer},
    {"new_conversation", kMain, new_conversation},
    {"greeting_ready", kMain, greeting_ready},
    {"finish_greeting", kMain, finish_greeting},
    {"set_native_presence", kMain, set_native_presence},
    {"sign_out", kTask, sign_out},
    {"stop_meeting", kMain, stop_meeting},
    {"meeting_state", kMain, meeting_state},
    {"computer_activity", kMain, computer_activity},
    {"computer_pending", kMain, computer_pending},
    {"approve_task", kMain, approve_task},
    {"deny_task", kMain, deny_task},
    {"get_prefs", kMain, get_prefs},
    {"set_prefs", kMain, settings::set_prefs},
    {"start_listening", kMain, start_listening},
    {"cancel_listening", kMain, cancel_listening},
    {"stop_speaking", kMain, stop_speaking},
    {"pause_speaking", kMain, pause_speaking},
    {"resume_speaking", kMain, resume_speaking},
    {"open_signup", kMain, settings::open_signup},
    {"open_url", kMain, settings::open_url},
    {"voice_status", kMain, voice_status},
    {"choose_voice_mode", kMain, choose_voice_mode},
    {"audio_devices", kTask, audio_devices},
    {"mic_test", kMain, mic_test},
    {"latest_briefs", kMain, latest_briefs},
    {"sign_in", kTask, conversation::sign_in},
    {"chat", kTask, conversation::chat},
    {"interrupt_chat", kTask, conversation::interrupt_chat},
    {"stop_run", kTask, conversation::stop_run},
    {"conversations", kTask, conversation::conversations},
    {"select_conversation", kTask, conversation::select_conversation},
    {"confirm", kTask, conversation::confirm},
    {"decline", kTask, conversation::decline},
    {"regenerate_reply", kTask, conversation::regenerate_reply},
    {"user_info", kTask, conversation::user_info},
    {"get_languages", kTask, conversation::get_languages},
    {"set_languages", kTask, conversation::set_languages},
    {"news_later", kTask, conversation::news_later},
    {"speak_text", kTask, speak_text},
    {"voice_options", kTask, voice_options},
    {"save_voice", kTask, save_voice},
    {"preview_voice", kTask, preview_voice},
    {"prepare_voice", kTask, prepare_voice},
    {"start_meeting", kTask, start_meeting},
    {"appearance_icon", kTask, settings::appearance_icon},
    {"appearance_file", kTask, settings::appearance_file},
    {"appearance", kTask, settings::appearance},
    {"install_update", kTask, settings::install_update},
    {"check_update", kTask, settings::check_update},
}};

}  // namespace

std::span<const Command> table() { return kTable; }

const Command* find(std::string_view name) {
  for (const Command& command : kTable)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace kelo::commands
