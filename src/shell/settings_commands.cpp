#include "shell/settings_commands.h"

#include "shell/appearance.h"
#include "shell/links.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "state/prefs.h"
#include "updates/updates.h"

namespace kelo::commands::settings {

namespace {

Reply bytes(std::string data) { return Answer(Bytes{{data.begin(), data.end()}}); }

}  // namespace

Reply set_prefs(const Call& call) {
  KELO_ARG(update, PrefsUpdate, "update");
  KELO_STATE(state);
  KELO_SHELL(shell);
  auto now = kelo::set_prefs(shell, state, update);
  if (!now) return unexpected(std::move(now).error());
  return answer(*now);
}

Reply reset_computer(const Call& call) {
  KELO_STATE(state);
  auto reset = kelo::reset_computer(state);
  if (!reset) return unexpected(std::move(reset).error());
  return nothing();  // the application is restarting; the page will not hear this
}

Reply open_url(const Call& call) {
  KELO_ARG(url, std::string, "url");
  auto opened = links::open_url(call.app, url);
  if (!opened) return unexpected(std::move(opened).error());
  return nothing();
}

Reply open_signup(const Call& call) {
  KELO_ARG(server_url, std::string, "serverUrl");
  auto opened = links::open_signup(call.app, server_url);
  if (!opened) return unexpected(std::move(opened).error());
  return answer(*opened);
}

Reply appearance(const Call& call) {
  KELO_STATE(state);
  auto record = appearance::fetch(state);
  if (!record) return unexpected(std::move(record).error());
  return Answer(std::move(record).value());
}

Reply appearance_icon(const Call& call) {
  KELO_ARG(version, std::optional<std::string>, "version");
  KELO_STATE(state);
  auto icon = appearance::icon(state, version);
  if (!icon) return unexpected(std::move(icon).error());
  return bytes(std::move(icon).value());
}

Reply appearance_file(const Call& call) {
  KELO_ARG(name, std::string, "name");
  KELO_ARG(version, std::string, "version");
  KELO_STATE(state);
  auto file = appearance::file(state, name, version);
  if (!file) return unexpected(std::move(file).error());
  return bytes(std::move(file).value());
}

Reply check_update(const Call& call) {
  KELO_ARG(server, std::optional<std::string>, "server");  // accepted, not used
  auto newer = updates::check_update(call.app, *call.parts.updates);
  if (!newer) return unexpected(std::move(newer).error());
  return answer(*newer);
}

Reply install_update(const Call& call) {
  KELO_ARG(server, std::optional<std::string>, "server");  // accepted, not used
  auto installed = updates::install_update(call.app, *call.parts.meetings, *call.parts.updates);
  if (!installed) return unexpected(std::move(installed).error());
  return nothing();  // the application is restarting
}

}  // namespace kelo::commands::settings
