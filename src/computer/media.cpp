#include "computer/media.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "computer/regex.h"
#include "util/log.h"

namespace kelo::media {
namespace {

constexpr std::string_view kLog = "kelo_desktop_lib::media";

struct ActionName {
  ActionKind kind;
  std::string_view text;
  std::string_view label;
};
constexpr std::array<ActionName, 8> kActions{{
    {ActionKind::PlayPause, "play_pause", "play/pause"},
    {ActionKind::Next, "next", "next track"},
    {ActionKind::Previous, "previous", "previous track"},
    {ActionKind::VolumeUp, "volume_up", "volume up"},
    {ActionKind::VolumeDown, "volume_down", "volume down"},
    {ActionKind::Mute, "mute", "mute"},
    {ActionKind::OpenSpotify, "open_spotify", "open Spotify"},
    {ActionKind::OpenUri, "open_uri", "open in Spotify"},
}};

// One step of the player's volume, in points of 100.
constexpr int kVolumeStep = 10;

computer_tasks::Outcome control_failed(const Refusal& refusal) {
  if (refusal.kind == Refusal::Kind::Unreachable)
    return computer_tasks::Outcome::fail(
        fmt::format("Couldn't control Spotify: {}", refusal.detail));
  log::warn(kLog, "the player did not respond: {}", refusal.detail);
  return computer_tasks::Outcome::fail("Spotify didn't respond. Is it installed and signed in?");
}

computer_tasks::Outcome open_failed(const Refusal& refusal) {
  if (refusal.kind == Refusal::Kind::Unreachable)
    return computer_tasks::Outcome::fail(fmt::format("Couldn't open Spotify: {}", refusal.detail));
  log::warn(kLog, "the music app could not be opened: {}", refusal.detail);
  return computer_tasks::Outcome::fail("Couldn't open Spotify. Is it installed?");
}

Reply run(const Action& action, Desktop& desktop) {
  switch (action.kind) {
    case ActionKind::PlayPause:
      return desktop.player.command("PlayPause");
    case ActionKind::Next:
      return desktop.player.command("Next");
    case ActionKind::Previous:
      return desktop.player.command("Previous");
    case ActionKind::VolumeUp:
      return desktop.volume.change_player_volume(kVolumeStep);
    case ActionKind::VolumeDown:
      return desktop.volume.change_player_volume(-kVolumeStep);
    case ActionKind::Mute:
      return desktop.volume.toggle_output_mute();
    case ActionKind::OpenSpotify:
      return desktop.launcher.launch_app();
    case ActionKind::OpenUri: {
      // A running player opens the link itself; otherwise the link's handler starts the app.
      if (desktop.player.open_uri(action.uri)) return std::monostate{};
      return desktop.launcher.open_link(action.uri);
    }
  }
  return unexpected(Refusal{});
}

}  // namespace

std::string_view label(ActionKind kind) {
  for (const auto& a : kActions)
    if (a.kind == kind) return a.label;
  return {};
}

bool allowed_uri(std::string_view link) {
  static const computer_tasks::Regex item(
      R"(^spotify:(track|album|playlist|artist|show|episode):[A-Za-z0-9]{22}$)");
  static const computer_tasks::Regex search(
      R"(^spotify:search:(?:[A-Za-z0-9._~-]|%[0-9A-Fa-f]{2}){1,300}$)");
  return item.search(link) || search.search(link);
}

Result<Action> parse(const Json& args) {
  if (!args.is_object()) return fail("Media task arguments must be an object.");
  const Json* action = nullptr;
  const Json* uri = nullptr;
  for (const auto& [key, value] : json::members(args)) {
    if (key == "action") action = &value;
    if (key == "uri") uri = &value;
  }
  if (action == nullptr || !action->is_string()) return fail("Missing media action.");
  const auto& text = action->get_ref<const std::string&>();
  for (const auto& [key, value] : json::members(args)) {
    if (key != "action" && !(key == "uri" && text == "open_uri"))
      return fail("Unexpected media task arguments.");
  }
  for (const auto& a : kActions) {
    if (a.text != text) continue;
    if (a.kind != ActionKind::OpenUri) return Action{a.kind, {}};
    std::string link = uri != nullptr && uri->is_string() ? uri->get<std::string>() : std::string();
    if (!allowed_uri(link)) return fail("Only Spotify item or search links can be opened.");
    return Action{ActionKind::OpenUri, std::move(link)};
  }
  return fail("Unknown media action.");
}

computer_tasks::Outcome execute(const Json& args) { return execute(args, linux_desktop()); }

computer_tasks::Outcome execute(const Json& args, Desktop& desktop) {
  auto action = parse(args);
  if (!action) return computer_tasks::Outcome::fail(action.error().sentence);
  auto reply = run(*action, desktop);
  if (!reply) {
    const bool opening =
        action->kind == ActionKind::OpenSpotify || action->kind == ActionKind::OpenUri;
    return opening ? open_failed(reply.error()) : control_failed(reply.error());
  }
  computer_tasks::Outcome done;
  done.output = fmt::format("Done: {}", label(action->kind));
  done.ok = true;
  return done;
}

}  // namespace kelo::media
