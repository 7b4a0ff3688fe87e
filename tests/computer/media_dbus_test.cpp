// Media control against a fake music player exported on the private session bus that
// scripts/test-env starts, and the music app's desktop entry in a private XDG data folder.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "computer/media_desktop.h"
#include "support/temp_dir.h"

namespace kelo::media {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GLib reads the XDG folders once per process, so they are set before main runs.
struct XdgFolders {
  testing::TempDir dir;
  fs::path marker = dir / "launched";
  XdgFolders() {
    const fs::path script = dir / "fake-player.sh";
    testing::write_file(script, "#!/bin/sh\nprintf '[%s]' \"$@\" > \"" + marker.string() +
                                    ".tmp\"\nmv \"" + marker.string() + ".tmp\" \"" +
                                    marker.string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    testing::write_file(dir / "share/applications/spotify.desktop",
                        "[Desktop Entry]\nType=Application\nName=Spotify\nExec=" + script.string() +
                            " %U\nMimeType=x-scheme-handler/spotify;\n");
    testing::write_file(dir / "config/mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/spotify=spotify.desktop\n");
    ::setenv("XDG_DATA_DIRS", (dir / "share").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "user-share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  // What the fake app was started with, once it has written it.
  std::optional<std::string> launched() {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(marker)) {
        std::string args = testing::read_file(marker);
        fs::remove(marker);
        return args;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};
XdgFolders& xdg() {
  static XdgFolders folders;
  return folders;
}
[[maybe_unused]] const bool kXdgSet = (xdg(), true);

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="PlayPause"/>
    <method name="Next"/>
    <method name="Previous"/>
    <method name="OpenUri"><arg type="s" name="Uri" direction="in"/></method>
  </interface>
</node>)";

// A player that owns its MPRIS name on the session bus, on a thread and connection of its own,
// and records every call.
class FakePlayer {
 public:
  explicit FakePlayer(std::string bus_name) : bus_name_(std::move(bus_name)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::Starting; });
  }
  ~FakePlayer() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return state_ == State::Ready;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void refuse(std::string method) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(method);
  }

 private:
  enum class State { Starting, Ready, Failed };

  void serve() {
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr)
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    g_free(address);
    bool ok = false;
    if (connection != nullptr) {
      static const GDBusInterfaceVTable vtable{&FakePlayer::on_call, nullptr, nullptr, {}};
      ok = g_dbus_connection_register_object(connection, "/org/mpris/MediaPlayer2",
                                             node->interfaces[0], &vtable, this, nullptr,
                                             nullptr) != 0;
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 result = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      ok = ok && result == 1;  // the primary owner
    }
    {
      std::lock_guard lock(mutex_);
      state_ = ok ? State::Ready : State::Failed;
    }
    changed_.notify_all();
    if (ok) g_main_loop_run(loop_);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePlayer*>(data);
    std::string call = method;
    if (call == "OpenUri") {
      const gchar* uri = nullptr;
      g_variant_get(parameters, "(&s)", &uri);
      call += std::string(" ") + uri;
    }
    bool refuse = false;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(call);
      refuse = self->refused_ == method;
    }
    if (refuse) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.mpris.MediaPlayer2.Player.Error.Failed", "Not now");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::string bus_name_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::vector<std::string> calls_;
  std::string refused_;
};

class NoVolume final : public Volume {
 public:
  Reply change_player_volume(int) override { return std::monostate{}; }
  Reply toggle_output_mute() override { return std::monostate{}; }
};

class RecordingLauncher final : public Launcher {
 public:
  Reply launch_app() override {
    calls.push_back("launch");
    return std::monostate{};
  }
  Reply open_link(std::string_view uri) override {
    calls.push_back("link " + std::string(uri));
    return std::monostate{};
  }
  std::vector<std::string> calls;
};

class MprisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no session bus (run under scripts/test-env)";
  }
  computer_tasks::Outcome run(Player& player, const Json& args) {
    Desktop desktop{player, volume_, launcher_};
    return execute(args, desktop);
  }
  NoVolume volume_;
  RecordingLauncher launcher_;
};

TEST_F(MprisTest, DrivesTheRunningPlayer) {
  FakePlayer fake("org.mpris.MediaPlayer2.spotify");
  ASSERT_TRUE(fake.ready());
  MprisPlayer player;  // the name the real app uses
  const std::string link = "spotify:album:4uLU6hMCjMI75M1A2tKUQC";
  for (const char* action : {"play_pause", "next", "previous"}) {
    const auto o = run(player, Json{{"action", action}});
    EXPECT_TRUE(o.ok) << action << ": " << o.error;
  }
  const auto o = run(player, Json{{"action", "open_uri"}, {"uri", link}});
  EXPECT_EQ(o.output, "Done: open in Spotify");
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"PlayPause", "Next", "Previous", "OpenUri " + link}));
  EXPECT_TRUE(launcher_.calls.empty());
}

TEST_F(MprisTest, APlayerThatIsAbsentOrRefusesDidNotRespond) {
  // A name of this test's own: test processes may share the bus.
  const std::string name = "org.mpris.MediaPlayer2.kelo_test_" + std::to_string(::getpid());
  FakePlayer fake(name);
  ASSERT_TRUE(fake.ready());
  fake.refuse("Next");
  MprisPlayer player(name);
  EXPECT_EQ(run(player, Json{{"action", "next"}}).error,
            "Spotify didn't respond. Is it installed and signed in?");

  MprisPlayer absent("org.mpris.MediaPlayer2.kelo_absent");
  EXPECT_EQ(run(absent, Json{{"action", "play_pause"}}).error,
            "Spotify didn't respond. Is it installed and signed in?");
  // A link still opens: its handler starts the app.
  const auto o = run(absent, Json{{"action", "open_uri"}, {"uri", "spotify:search:jazz"}});
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(launcher_.calls, (std::vector<std::string>{"link spotify:search:jazz"}));
}

TEST_F(MprisTest, NoSessionBusCannotBeControlled) {
  const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelo-bus", 1);
  MprisPlayer player;
  const auto o = run(player, Json{{"action", "play_pause"}});
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.error.starts_with("Couldn't control Spotify: ")) << o.error;
}

TEST(GioLauncherTest, StartsTheAppAndItsLinksThroughTheirDesktopEntry) {
  auto& folders = xdg();
  GioLauncher launcher;
  ASSERT_TRUE(launcher.launch_app());
  EXPECT_EQ(folders.launched(), "[]");

  const std::string link = "spotify:track:4uLU6hMCjMI75M1A2tKUQC";
  ASSERT_TRUE(launcher.open_link(link));
  EXPECT_EQ(folders.launched(), "[" + link + "]");

  // Through media control, with no player on the bus: the link's handler opens it.
  MprisPlayer absent("org.mpris.MediaPlayer2.kelo_absent");
  NoVolume volume;
  Desktop desktop{absent, volume, launcher};
  const auto o =
      execute(Json{{"action", "open_uri"}, {"uri", "spotify:search:miles%20davis"}}, desktop);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(folders.launched(), "[spotify:search:miles%20davis]");
}

TEST(GioLauncherTest, AnAppThatIsNotInstalled) {
  GioLauncher missing({"kelo-absent.desktop"});
  MprisPlayer absent("org.mpris.MediaPlayer2.kelo_absent");
  NoVolume volume;
  Desktop desktop{absent, volume, missing};
  EXPECT_EQ(execute(Json{{"action", "open_spotify"}}, desktop).error,
            "Couldn't open Spotify. Is it installed?");
  auto r = missing.open_link("kelo-no-handler:x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Refusal::Kind::NoAnswer);
}

}  // namespace
}  // namespace kelo::media
