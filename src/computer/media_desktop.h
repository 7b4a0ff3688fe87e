#pragma once
// The Linux desktop behind media control: the player over MPRIS on the session bus, the
// player's sound and the output mute through the sound server (libpulse), and the music app's
// desktop entries through GIO. Each call opens its own connection and closes it before it
// returns, with a time limit of a few seconds, so a stuck player or sound server cannot hold
// the task. Any thread.

#include <string>
#include <string_view>
#include <vector>

#include "computer/media.h"

namespace kelo::media {

class MprisPlayer final : public Player {
 public:
  explicit MprisPlayer(std::string bus_name = "org.mpris.MediaPlayer2.spotify");
  Reply command(std::string_view method) override;
  Reply open_uri(std::string_view uri) override;

 private:
  std::string bus_name_;
};

class PulseVolume final : public Volume {
 public:
  // The player's streams are those whose application name or binary is one of `player_names`
  // (compared without regard to case). The output is the server's default sink unless named.
  explicit PulseVolume(std::vector<std::string> player_names = {"spotify"},
                       std::string output = {});
  Reply change_player_volume(int percent) override;
  Reply toggle_output_mute() override;

 private:
  std::vector<std::string> player_names_;
  std::string output_;
};

class GioLauncher final : public Launcher {
 public:
  // The app's desktop entries, tried in order (the Debian package, the Snap, the Flatpak).
  explicit GioLauncher(std::vector<std::string> desktop_ids = {"spotify.desktop",
                                                               "spotify_spotify.desktop",
                                                               "com.spotify.Client.desktop"});
  Reply launch_app() override;
  Reply open_link(std::string_view uri) override;

 private:
  std::vector<std::string> desktop_ids_;
};

}  // namespace kelo::media
