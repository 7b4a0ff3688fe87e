#pragma once
// A recording stand-in for the desktop: every call is kept for assertions, windows and tray
// items are plain records, the keyring is in memory. Runtime and files stay real.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "util/clock.h"
#include "util/runtime.h"
#include "util/threads.h"

namespace kelo::testing {

class FakeKeyring final : public platform::Keyring {
 public:
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override;
  Status write(std::string_view service, std::string_view account,
               std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

  std::optional<std::string> failure;  // when set, every call fails with this text
  std::map<std::pair<std::string, std::string>, std::string> items;
  mutable std::mutex mutex;
};

struct Emitted {
  std::string window;  // empty: every window
  std::string event;
  Json payload;
};

// Runs `fn` on a thread of its own and returns its result: a test's own preparation or check
// (the keychain, a saved file) that would count as a blocking call on the main thread, which
// the fake platform's creator plays.
template <class Fn>
auto off_main(Fn fn) -> decltype(fn()) {
  return threads::wait_off_main(std::move(fn));
}

class FakePlatform final : public platform::App {
 public:
  // `data_dir` / `log_dir` unset means the folder cannot be resolved.
  explicit FakePlatform(std::optional<std::filesystem::path> data_dir = std::nullopt,
                        std::optional<std::filesystem::path> log_dir = std::nullopt);
  ~FakePlatform() override;

  // Each hook is kept in its field below and recorded in calls() ("on_ready", …).
  void on_ready(std::function<Status()> setup) override;
  void set_command_handler(std::function<bool(platform::Invocation)> handler) override;
  void on_window_event(std::function<void(platform::WindowEvent&)> handler) override;
  void on_second_instance(std::function<void()> handler) override;

  std::vector<std::string> args() override;
  std::vector<platform::WindowDefinition> window_definitions() override;
  // Adds the window (see `windows`) unless `window_failure` names it.
  Status create_window(std::string_view label, bool visible) override;
  std::optional<platform::Image> default_window_icon() override;
  // Keeps the description in `tray_description` unless `tray_failure` is set.
  Status create_tray(platform::TrayDescription description) override;

  Runtime& runtime() override { return runtime_; }
  Clock& clock() override { return *clock_; }
  void use_clock(Clock& clock) { clock_ = &clock; }
  void run_on_main(std::function<void()> fn) override;
  // Runs what was queued for the main thread, including what those jobs queue.
  void run_main_queue();

  Status emit(std::string_view event, const Json& payload) override;
  Status emit_to(std::string_view window, std::string_view event, const Json& payload) override;

  bool has_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status destroy_window(std::string_view label) override;
  Result<platform::Size> window_outer_size(std::string_view label) override;
  Status move_window(std::string_view label, int x, int y) override;
  Status set_window_icon(std::string_view label, const std::optional<std::string>& image) override;
  std::optional<platform::Monitor> primary_monitor() override;

  bool has_tray() override;
  Status set_tray_item_text(std::string_view item, std::string_view text) override;
  Status set_tray_item_checked(std::string_view item, bool checked) override;
  Status set_tray_icon(const std::filesystem::path& png) override;
  Status set_tray_tooltip(std::string_view text) override;

  Status register_shortcut(std::string_view accelerator, std::function<void()> on_press) override;
  Status unregister_shortcut(std::string_view accelerator) override;
  bool is_shortcut_registered(std::string_view accelerator) override;

  Status notify(std::string_view title, std::string_view body) override;
  platform::Keyring& keyring() override { return keyring_; }
  Status set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() override;
  Status open_url(std::string_view url) override;
  Result<bool> ask(std::string_view title, std::string_view message, std::string_view yes,
                   std::string_view no) override;

  std::optional<std::filesystem::path> data_dir() override { return data_dir_; }
  std::optional<std::filesystem::path> log_dir() override { return log_dir_; }
  std::optional<std::filesystem::path> home_dir() override { return home; }
  void restart() override;
  void exit(int code) override;

  // ---- what tests set up and inspect (lock `mutex` when other threads may be running) ----
  struct Window {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    platform::Size size{400, 300};
    int x = 0;
    int y = 0;
  };
  void add_window(std::string label) { add_window(std::move(label), Window()); }
  void add_window(std::string label, Window w);
  std::vector<Emitted> emitted() const;
  std::vector<Emitted> emitted(std::string_view event) const;
  std::vector<std::string> calls() const;  // "show_window main", "open_url https://…"
  void clear_records();

  mutable std::mutex mutex;
  // The installed hooks, for a test to call.
  std::function<Status()> setup;
  std::function<bool(platform::Invocation)> command_handler;
  std::function<void(platform::WindowEvent&)> window_event_handler;
  std::function<void()> second_instance_handler;
  // What set-up builds from: the arguments, the configured windows and icon.
  std::vector<std::string> argv{"/usr/bin/kelo"};
  std::vector<platform::WindowDefinition> definitions{
      {"main", true}, {"overlay", false}, {"splash", false}};
  std::optional<platform::Image> icon =
      platform::Image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0x80)};
  std::optional<std::string> window_failure, tray_failure;
  std::vector<std::pair<std::string, bool>> created;  // (label, visible) in creation order
  std::optional<platform::TrayDescription> tray_description;
  std::map<std::string, Window, std::less<>> windows;
  // Per window, the icon bytes last set; none (or no entry) = the default icon.
  std::map<std::string, std::optional<std::string>, std::less<>> window_icons;
  bool tray = true;
  std::map<std::string, std::string, std::less<>> tray_texts;
  std::map<std::string, bool, std::less<>> tray_checks;
  std::string tray_tooltip;
  std::filesystem::path tray_icon;
  std::map<std::string, std::function<void()>, std::less<>> shortcuts;
  std::set<std::string, std::less<>> refused_shortcuts;  // register fails for these
  bool autostart = false;
  std::optional<std::string> autostart_failure;
  // Set: notify fails with this sentence (no notification service).
  std::optional<std::string> notify_failure;
  std::optional<std::string> open_url_failure;
  std::optional<std::string> emit_failure;
  Result<bool> ask_answer = true;
  std::optional<platform::Monitor> monitor = platform::Monitor{0, 0, 1920, 1080, 1.0};
  std::optional<std::filesystem::path> home;  // unset: the home folder cannot be determined
  int restarts = 0;
  std::optional<int> exit_code;

 private:
  void record(std::string call);

  FakeKeyring keyring_;
  Runtime runtime_{2, 4};
  Clock* clock_ = &Clock::system();
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::filesystem::path> log_dir_;
  std::deque<std::function<void()>> main_queue_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> calls_;
};

}  // namespace kelo::testing
