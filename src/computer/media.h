#pragma once
// Music control: play or pause, next and previous track, the player's volume, the mute of the
// sound output, opening the music app and opening one of its item or search links. The one
// kind of task that runs without an approval card, so its arguments are checked strictly: known
// actions only, no unexpected keys, and only two narrow forms of link.
//
// On this desktop the player is driven over MPRIS (D-Bus), volume and mute go through the sound
// server, and the app and its links are opened through their desktop entries. Each of these is
// a small interface below, so tests can run against a fake player on a private bus and the test
// sound server.
//
// Blocking: `execute` waits for the desktop's answer (a few seconds at most). Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "computer/computer_tasks.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::media {

enum class ActionKind {
  PlayPause,
  Next,
  Previous,
  VolumeUp,
  VolumeDown,
  Mute,
  OpenSpotify,
  OpenUri
};

struct Action {
  ActionKind kind = ActionKind::PlayPause;
  std::string uri;  // OpenUri only
  bool operator==(const Action&) const = default;
};

// "play/pause", "next track", … as the outcome's "Done: {label}" names it.
std::string_view label(ActionKind kind);

// The action, or the refusal sentence.
Result<Action> parse(const Json& args);
// A Spotify item link ("spotify:track:" and 22 letters and digits) or search link.
bool allowed_uri(std::string_view link);

// Why the desktop did not do what was asked.
struct Refusal {
  enum class Kind {
    Unreachable,  // the facility itself could not be reached (no session bus, no sound server)
    NoAnswer,     // reached, but the player, its sound or its app is not there or refused
  };
  Kind kind = Kind::NoAnswer;
  std::string detail;  // the system's text; shown for Unreachable, logged otherwise
};
using Reply = Result<std::monostate, Refusal>;

// The music player, over MPRIS.
class Player {
 public:
  virtual ~Player() = default;
  // "PlayPause", "Next" or "Previous".
  virtual Reply command(std::string_view method) = 0;
  // Asks the running player to open a link; NoAnswer when it is not running.
  virtual Reply open_uri(std::string_view uri) = 0;
};

// The sound server.
class Volume {
 public:
  virtual ~Volume() = default;
  // Moves the player's own sound by `percent` points of 100, within 0 to 100.
  virtual Reply change_player_volume(int percent) = 0;
  // Toggles the mute of the default output.
  virtual Reply toggle_output_mute() = 0;
};

// Starts programs through the desktop's entries.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the music app; NoAnswer when it is not installed.
  virtual Reply launch_app() = 0;
  // Opens a link with the default handler of its scheme; NoAnswer when there is none.
  virtual Reply open_link(std::string_view uri) = 0;
};

struct Desktop {
  Player& player;
  Volume& volume;
  Launcher& launcher;
};

// The real desktop: the player "org.mpris.MediaPlayer2.spotify" on the session bus, the sound
// server of the session, the app's desktop entries.
Desktop& linux_desktop();

computer_tasks::Outcome execute(const Json& args);
computer_tasks::Outcome execute(const Json& args, Desktop& desktop);

}  // namespace kelo::media
