// The real program under Xvfb: started with "--hidden" it builds its windows without showing
// any, and a second launch ends at once and makes the first show its main window. Each run has
// its own display, its own session bus (the single-instance name lives there) with a tray host
// and an unlocked keyring, and its own home folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_display.h"
#include "support/temp_dir.h"
#include "tray_host.h"
#include "util/version.h"

// Last: Xlib's macros (Status, None, Bool) would rename what the headers above declare.
#include <X11/Xlib.h>

extern char** environ;

namespace kelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Output of a short command, or nullopt when it failed to run.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Every process below `pid` (the web processes among them).
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, parent)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
    if (stat == nullptr) continue;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* end = read ? std::strrchr(line, ')') : nullptr;  // the name may hold spaces
    int parent = 0;
    char state = 0;
    if (end != nullptr && std::sscanf(end + 1, " %c %d", &state, &parent) == 2)
      parent_of.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto [child, parent] : parent_of)
      if (parent == out[i]) out.push_back(child);
  out.erase(out.begin());
  return out;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// Asks `window` to close as a window manager does when its close button is clicked.
bool ask_to_close(const std::string& display_name, const std::string& window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

class RealAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A display of this test's own: the program grabs global shortcuts, which would take them
    // from other suites on a shared display.
    display_.emplace();
    if (display_->missing()) GTEST_SKIP() << "needs Xvfb";
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";

    // A session bus of this test's own, so that no other suite holds the single-instance name.
    auto bus = output_of("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    ASSERT_TRUE(bus);
    auto parts = lines(*bus);
    ASSERT_EQ(parts.size(), 2u) << *bus;
    bus_address_ = parts[0];
    bus_pid_ = std::stoi(parts[1]);

    for (const char* sub : {"home", "data", "config", "cache", "state", "run"})
      fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env_ = {"HOME=" + (dir_ / "home").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
            "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
            "KELO_DEBUG=1",
            "DISPLAY=" + display_->name()};
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "NO_AT_BRIDGE"})
      if (const char* v = std::getenv(keep)) env_.push_back(std::string(keep) + "=" + v);
    env_.push_back("LSAN_OPTIONS=suppressions=" KELO_LSAN_SUPP
                   ":print_suppressions=0:fast_unwind_on_malloc=0");

    // A panel's tray host on that bus, as a desktop has one.
    tray_host_ = std::make_unique<testing::TrayHost>(bus_address_);
    ASSERT_TRUE(wait_until([&] { return tray_host_->ready(); }, 10s)) << "no tray host";

    // An unlocked keyring on that bus, as a desktop has one: without it every keychain call
    // waits for the bus's time limit.
    testing::write_file(dir_ / "keyring-password", "kelo-test-pw");
    keyring_pid_ =
        spawn("/usr/bin/gnome-keyring-daemon",
              {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              dir_ / "keyring-password", dir_ / "keyring.log");
    ASSERT_GT(keyring_pid_, 0);
    const std::string has_owner =
        "DBUS_SESSION_BUS_ADDRESS='" + bus_address_ +
        "' gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null";
    ASSERT_TRUE(wait_until(
        [&] {
          auto out = output_of(has_owner);
          return out && out->find("true") != std::string::npos;
        },
        20s))
        << "the keyring did not start";
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (keyring_pid_ > 0) {
      kill(keyring_pid_, SIGTERM);
      waitpid(keyring_pid_, nullptr, 0);
    }
    tray_host_.reset();
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
    display_.reset();
  }

  pid_t launch(const std::vector<std::string>& args, const std::string& log_name) {
    pid_t pid = spawn(KELO_BINARY, args, "/dev/null", dir_ / log_name);
    started_.push_back(pid);
    return pid;
  }

  pid_t spawn(const char* program, const std::vector<std::string>& args, const fs::path& input,
              const fs::path& output) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = input.string(), out = output.string();
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? pid : -1;
  }

  // The program's windows that are mapped on the display, titled exactly `title`.
  std::vector<std::string> visible_windows(pid_t pid, const std::string& title) {
    auto out =
        output_of("DISPLAY=" + display_->name() + " xdotool search --all --onlyvisible --pid " +
                  std::to_string(pid) + " --name '^" + title + "$' 2>/dev/null");
    return out ? lines(*out) : std::vector<std::string>{};
  }

  std::string log_of(const std::string& name) { return testing::read_file(dir_ / name); }

  std::string kelo_log() {
    return testing::read_file(dir_ / "state" / "com.voruvudezivev.kelo" / "kelo.log");
  }

  // The exit status once `pid` ended within `limit`, or nullopt.
  std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
    int status = -1;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit))
      return std::nullopt;
    started_.erase(std::find(started_.begin(), started_.end(), pid));
    return status;
  }

  testing::TempDir dir_;
  std::string bus_address_;
  int bus_pid_ = 0;
  std::optional<testing::PrivateDisplay> display_;
  pid_t keyring_pid_ = 0;
  std::unique_ptr<testing::TrayHost> tray_host_;
  std::vector<std::string> env_;
  std::vector<pid_t> started_;
};

TEST_F(RealAppTest, StartsHiddenAndASecondLaunchShowsTheMainWindow) {
  const pid_t first = launch({KELO_BINARY, "--hidden"}, "first.log");
  // The last step of set-up writes the tray's frames; the windows exist by then.
  const fs::path last_frame =
      dir_ / "data" / "com.voruvudezivev.kelo" / "tray" / kVersion / "presence-sleeping-7.png";
  ASSERT_TRUE(wait_until([&] { return fs::exists(last_frame); })) << log_of("first.log");
  std::this_thread::sleep_for(1s);  // time for a window that would wrongly be shown to map
  EXPECT_TRUE(visible_windows(first, "Kelo").empty());
  EXPECT_TRUE(visible_windows(first, "Hello from Kelo").empty()) << "no splash when hidden";
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "still running\n" << log_of("first.log");
  ASSERT_EQ(tray_host_->registered_items(), 1) << "the tray icon registered with the panel";
  // The tray shows the presence frame of the idle state, from the frames written at start-up.
  auto property = [&](const char* name) {
    auto out = output_of("DBUS_SESSION_BUS_ADDRESS='" + bus_address_ + "' gdbus call --session " +
                         tray_host_->first_item() +
                         " --method org.freedesktop.DBus.Properties.Get "
                         "org.kde.StatusNotifierItem " +
                         name + " 2>&1");
    return out.value_or("");
  };
  EXPECT_TRUE(wait_until(
      [&] { return property("IconName").find("presence-idle-0") != std::string::npos; }, 10s))
      << property("IconName");
  EXPECT_NE(property("IconThemePath").find(last_frame.parent_path().string()), std::string::npos)
      << property("IconThemePath");

  const pid_t second = launch({KELO_BINARY}, "second.log");
  int status = -1;
  ASSERT_TRUE(wait_until([&] { return waitpid(second, &status, WNOHANG) == second; }))
      << "the second launch keeps running\n"
      << log_of("second.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log_of("second.log");
  started_.erase(std::find(started_.begin(), started_.end(), second));

  ASSERT_TRUE(wait_until([&] { return visible_windows(first, "Kelo").size() == 1; }, 30s))
      << log_of("first.log");
  auto geometry = output_of("DISPLAY=" + display_->name() + " xdotool getwindowgeometry " +
                            visible_windows(first, "Kelo")[0]);
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("440x700"), std::string::npos) << *geometry;
  EXPECT_TRUE(visible_windows(first, "Hello from Kelo").empty());

  const std::string log =
      testing::read_file(dir_ / "state" / "com.voruvudezivev.kelo" / "kelo.log");
  EXPECT_NE(log.find("Kelo 0.2.41 starting"), std::string::npos) << log;
}

// Quit from the tray, SIGTERM and SIGINT each end the program with status 0 (LeakSanitizer has
// then checked the exit) and leave none of its processes running.
TEST_F(RealAppTest, QuitsCleanlyFromTheTrayAndOnSignals) {
  const std::vector<std::pair<std::string, int>> ways = {
      {"tray", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  int registered = 0;
  for (const auto& [way, signal_number] : ways) {
    SCOPED_TRACE(way);
    const std::string log_name = "quit-" + way + ".log";
    const pid_t pid = launch({KELO_BINARY, "--hidden"}, log_name);
    ++registered;
    ASSERT_TRUE(wait_until([&] { return tray_host_->registered_items() == registered; }))
        << log_of(log_name);
    // The windows' pages are loading in their own processes by now.
    ASSERT_TRUE(wait_until([&] { return !descendants(pid).empty(); }, 30s)) << log_of(log_name);
    std::this_thread::sleep_for(1s);
    const std::vector<pid_t> children = descendants(pid);

    const auto asked = std::chrono::steady_clock::now();
    if (signal_number == 0) {
      ASSERT_TRUE(tray_host_->choose("Quit Kelo")) << "the tray has a Quit entry";
    } else {
      ASSERT_EQ(kill(pid, signal_number), 0);
    }
    // The program ends in about 2 s; the limit here leaves room for a loaded sanitizer build.
    auto status = wait_exit(pid, 30s);
    ASSERT_TRUE(status) << "still running after quit\n" << log_of(log_name);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::printf("%s: ended in %lld ms\n", way.c_str(), static_cast<long long>(took.count()));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                 << log_of(log_name);
    EXPECT_TRUE(
        wait_until([&] { return std::none_of(children.begin(), children.end(), alive); }, 10s))
        << "a child of the program outlived it";
  }
  EXPECT_EQ(kelo_log().find("background work still running"), std::string::npos) << kelo_log();
}

// A desktop without a tray host: Kelo warns once, stays up and reachable (a normal start shows
// the main window), and its icon appears when a host starts later.
TEST_F(RealAppTest, RunsWithoutATrayHostAndShowsTheIconWhenOneAppears) {
  tray_host_.reset();
  const pid_t pid = launch({KELO_BINARY}, "no-host.log");
  ASSERT_TRUE(wait_until([&] { return visible_windows(pid, "Kelo").size() == 1; }, 60s))
      << log_of("no-host.log");
  std::this_thread::sleep_for(2s);  // the indicator library's fallback came after a second
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "crashed\n" << log_of("no-host.log");
  const std::string warning = "no tray host is running";
  const std::string log = kelo_log();
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "one warning\n" << log;

  tray_host_ = std::make_unique<testing::TrayHost>(bus_address_);
  ASSERT_TRUE(wait_until([&] { return tray_host_->registered_items() == 1; }, 30s)) << kelo_log();

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  auto status = wait_exit(pid, 30s);
  ASSERT_TRUE(status) << log_of("no-host.log");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log_of("no-host.log");
}

// Started where there is no display (a text console, an SSH session), Kelo says what it needs.
TEST(RealAppWithoutADisplay, SaysItNeedsAGraphicalSession) {
  testing::TempDir home;
  auto out = output_of("env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + home.path().string() +
                       "' XDG_RUNTIME_DIR='" + home.path().string() +
                       "' LSAN_OPTIONS=suppressions=" KELO_LSAN_SUPP " " KELO_BINARY
                       " 2>&1; echo \"exit $?\"");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("Kelo needs a graphical session"), std::string::npos) << *out;
  EXPECT_NE(out->find("exit 1"), std::string::npos) << *out;
}

// Without a tray host the tray's Quit is out of reach, so closing the main window quits; while
// a host shows the icon, closing only hides the window, and once the host goes, closing quits
// again.
TEST_F(RealAppTest, ClosingTheWindowQuitsOnlyWhileNoTrayHostShowsTheIcon) {
  tray_host_.reset();
  const pid_t pid = launch({KELO_BINARY}, "close.log");
  ASSERT_TRUE(wait_until([&] { return visible_windows(pid, "Kelo").size() == 1; }, 60s))
      << log_of("close.log");
  ASSERT_TRUE(wait_until([&] { return kelo_log().find("no tray host") != std::string::npos; }))
      << kelo_log();

  tray_host_ = std::make_unique<testing::TrayHost>(bus_address_);
  ASSERT_TRUE(wait_until([&] { return tray_host_->registered_items() == 1; }, 30s)) << kelo_log();
  ASSERT_TRUE(ask_to_close(display_->name(), visible_windows(pid, "Kelo").at(0)));
  ASSERT_TRUE(wait_until([&] { return visible_windows(pid, "Kelo").empty(); }, 30s))
      << "closing hides the window";
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "Kelo stays in the tray\n" << log_of("close.log");

  tray_host_.reset();
  ASSERT_TRUE(wait_until([&] {
    return kelo_log().find("the tray host went away") != std::string::npos;
  })) << kelo_log();
  const pid_t second = launch({KELO_BINARY}, "close-second.log");
  ASSERT_TRUE(wait_exit(second, 60s)) << log_of("close-second.log");
  ASSERT_TRUE(wait_until([&] { return visible_windows(pid, "Kelo").size() == 1; }, 30s))
      << log_of("close.log");
  ASSERT_TRUE(ask_to_close(display_->name(), visible_windows(pid, "Kelo").at(0)));
  auto status = wait_exit(pid, 30s);
  ASSERT_TRUE(status) << "closing the window quits\n" << log_of("close.log");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log_of("close.log");
}

}  // namespace
}  // namespace kelo
