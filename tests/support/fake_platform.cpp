#include "fake_platform.h"

#include <fmt/format.h>

#include <thread>

#include "util/threads.h"

namespace kelo::testing {

namespace {
Status missing_window(std::string_view label) { return fail(fmt::format("no window {}", label)); }
}  // namespace

Result<std::optional<std::string>> FakeKeyring::read(std::string_view service,
                                                     std::string_view account) {
  threads::blocking_call("the keychain");
  std::lock_guard lock(mutex);
  if (failure) return kelo::fail(*failure);
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status FakeKeyring::write(std::string_view service, std::string_view account,
                          std::string_view secret) {
  threads::blocking_call("the keychain");
  std::lock_guard lock(mutex);
  if (failure) return kelo::fail(*failure);
  items[{std::string(service), std::string(account)}] = std::string(secret);
  return ok_status();
}

Status FakeKeyring::remove(std::string_view service, std::string_view account) {
  threads::blocking_call("the keychain");
  std::lock_guard lock(mutex);
  if (failure) return kelo::fail(*failure);
  items.erase({std::string(service), std::string(account)});
  return ok_status();
}

FakePlatform::FakePlatform(std::optional<std::filesystem::path> data_dir,
                           std::optional<std::filesystem::path> log_dir)
    : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {
  // The test's own thread plays the desktop's main thread: quick commands, handlers and the
  // main queue run on it, and a blocking call there stops the test.
  threads::set_main_thread(std::this_thread::get_id());
}

FakePlatform::~FakePlatform() {
  runtime_.shut_down();
  runtime_.drain();
  threads::set_main_thread({});
}

std::vector<std::string> FakePlatform::args() {
  std::lock_guard lock(mutex);
  return argv;
}

std::vector<platform::WindowDefinition> FakePlatform::window_definitions() {
  std::lock_guard lock(mutex);
  return definitions;
}

Status FakePlatform::create_window(std::string_view label, bool visible) {
  {
    std::lock_guard lock(mutex);
    if (window_failure && *window_failure == label) return kelo::fail("no window for you");
    created.emplace_back(label, visible);
  }
  Window w;
  w.visible = visible;
  add_window(std::string(label), w);
  return ok_status();
}

std::optional<platform::Image> FakePlatform::default_window_icon() {
  std::lock_guard lock(mutex);
  return icon;
}

Status FakePlatform::create_tray(platform::TrayDescription description) {
  std::lock_guard lock(mutex);
  if (tray_failure) return kelo::fail(*tray_failure);
  if (tray_description) return kelo::fail("The tray icon exists already.");
  tray_description = std::move(description);
  return ok_status();
}

void FakePlatform::on_ready(std::function<Status()> fn) {
  record("on_ready");
  std::lock_guard lock(mutex);
  setup = std::move(fn);
}

void FakePlatform::set_command_handler(std::function<bool(platform::Invocation)> handler) {
  record("set_command_handler");
  std::lock_guard lock(mutex);
  command_handler = std::move(handler);
}

void FakePlatform::on_window_event(std::function<void(platform::WindowEvent&)> handler) {
  record("on_window_event");
  std::lock_guard lock(mutex);
  window_event_handler = std::move(handler);
}

void FakePlatform::on_second_instance(std::function<void()> handler) {
  record("on_second_instance");
  std::lock_guard lock(mutex);
  second_instance_handler = std::move(handler);
}

void FakePlatform::record(std::string call) {
  std::lock_guard lock(mutex);
  calls_.push_back(std::move(call));
}

void FakePlatform::run_on_main(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  main_queue_.push_back(std::move(fn));
}

void FakePlatform::run_main_queue() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex);
      if (main_queue_.empty()) return;
      job = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    job();
  }
}

Status FakePlatform::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex);
  if (emit_failure) return kelo::fail(*emit_failure);
  emitted_.push_back({"", std::string(event), payload});
  return ok_status();
}

Status FakePlatform::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex);
  if (emit_failure) return kelo::fail(*emit_failure);
  emitted_.push_back({std::string(window), std::string(event), payload});
  return ok_status();
}

bool FakePlatform::has_window(std::string_view label) {
  std::lock_guard lock(mutex);
  return windows.find(label) != windows.end();
}

#define KELO_WINDOW_OP(name, body)                         \
  Status FakePlatform::name(std::string_view label) {      \
    record(fmt::format(#name " {}", label));               \
    std::lock_guard lock(mutex);                           \
    auto it = windows.find(label);                         \
    if (it == windows.end()) return missing_window(label); \
    Window& w = it->second;                                \
    body;                                                  \
    return ok_status();                                    \
  }
KELO_WINDOW_OP(show_window, w.visible = true)
KELO_WINDOW_OP(hide_window, w.visible = false; w.focused = false)
KELO_WINDOW_OP(focus_window, w.focused = true)
KELO_WINDOW_OP(unminimize_window, w.minimized = false)
#undef KELO_WINDOW_OP

Status FakePlatform::destroy_window(std::string_view label) {
  record(fmt::format("destroy_window {}", label));
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return missing_window(label);
  windows.erase(it);
  return ok_status();
}

Result<platform::Size> FakePlatform::window_outer_size(std::string_view label) {
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return kelo::fail(fmt::format("no window {}", label));
  return it->second.size;
}

Status FakePlatform::move_window(std::string_view label, int x, int y) {
  record(fmt::format("move_window {} {} {}", label, x, y));
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return missing_window(label);
  it->second.x = x;
  it->second.y = y;
  return ok_status();
}

// Bytes that begin with "bad" stand for an image that does not decode.
Status FakePlatform::set_window_icon(std::string_view label,
                                     const std::optional<std::string>& image) {
  record(fmt::format("set_window_icon {} {}", label,
                     image ? fmt::format("{} bytes", image->size()) : "default"));
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return missing_window(label);
  if (image && image->rfind("bad", 0) == 0) return kelo::fail("The icon couldn't be decoded.");
  window_icons[std::string(label)] = image;
  return ok_status();
}

std::optional<platform::Monitor> FakePlatform::primary_monitor() {
  std::lock_guard lock(mutex);
  return monitor;
}

bool FakePlatform::has_tray() {
  std::lock_guard lock(mutex);
  return tray;
}

Status FakePlatform::set_tray_item_text(std::string_view item, std::string_view text) {
  record(fmt::format("set_tray_item_text {} {}", item, text));
  std::lock_guard lock(mutex);
  if (!tray) return kelo::fail("no tray");
  tray_texts[std::string(item)] = std::string(text);
  return ok_status();
}

Status FakePlatform::set_tray_item_checked(std::string_view item, bool checked) {
  record(fmt::format("set_tray_item_checked {} {}", item, checked));
  std::lock_guard lock(mutex);
  if (!tray) return kelo::fail("no tray");
  tray_checks[std::string(item)] = checked;
  return ok_status();
}

Status FakePlatform::set_tray_icon(const std::filesystem::path& png) {
  std::lock_guard lock(mutex);
  if (!tray) return kelo::fail("no tray");
  tray_icon = png;
  return ok_status();
}

Status FakePlatform::set_tray_tooltip(std::string_view text) {
  record(fmt::format("set_tray_tooltip {}", text));
  std::lock_guard lock(mutex);
  if (!tray) return kelo::fail("no tray");
  tray_tooltip = std::string(text);
  return ok_status();
}

Status FakePlatform::register_shortcut(std::string_view accelerator,
                                       std::function<void()> on_press) {
  record(fmt::format("register_shortcut {}", accelerator));
  std::lock_guard lock(mutex);
  if (refused_shortcuts.count(accelerator) != 0)
    return kelo::fail(fmt::format("couldn't register {}", accelerator));
  shortcuts[std::string(accelerator)] = std::move(on_press);
  return ok_status();
}

Status FakePlatform::unregister_shortcut(std::string_view accelerator) {
  record(fmt::format("unregister_shortcut {}", accelerator));
  std::lock_guard lock(mutex);
  auto it = shortcuts.find(accelerator);
  if (it == shortcuts.end()) return kelo::fail(fmt::format("{} is not registered", accelerator));
  shortcuts.erase(it);
  return ok_status();
}

bool FakePlatform::is_shortcut_registered(std::string_view accelerator) {
  std::lock_guard lock(mutex);
  return shortcuts.find(accelerator) != shortcuts.end();
}

Status FakePlatform::notify(std::string_view title, std::string_view body) {
  record(fmt::format("notify {} {}", title, body));
  std::lock_guard lock(mutex);
  if (notify_failure) return kelo::fail(*notify_failure);
  return ok_status();
}

Status FakePlatform::set_autostart(bool enabled) {
  record(fmt::format("set_autostart {}", enabled));
  std::lock_guard lock(mutex);
  if (autostart_failure) return kelo::fail(*autostart_failure);
  autostart = enabled;
  return ok_status();
}

Result<bool> FakePlatform::autostart_enabled() {
  std::lock_guard lock(mutex);
  if (autostart_failure) return kelo::fail(*autostart_failure);
  return autostart;
}

Status FakePlatform::open_url(std::string_view url) {
  record(fmt::format("open_url {}", url));
  std::lock_guard lock(mutex);
  if (open_url_failure) return kelo::fail(*open_url_failure);
  return ok_status();
}

Result<bool> FakePlatform::ask(std::string_view title, std::string_view message, std::string_view,
                               std::string_view) {
  record(fmt::format("ask {} {}", title, message));
  std::lock_guard lock(mutex);
  return ask_answer;
}

void FakePlatform::restart() {
  record("restart");
  std::lock_guard lock(mutex);
  ++restarts;
}

void FakePlatform::exit(int code) {
  record(fmt::format("exit {}", code));
  std::lock_guard lock(mutex);
  exit_code = code;
}

void FakePlatform::add_window(std::string label, Window w) {
  std::lock_guard lock(mutex);
  windows[std::move(label)] = w;
}

std::vector<Emitted> FakePlatform::emitted() const {
  std::lock_guard lock(mutex);
  return emitted_;
}

std::vector<Emitted> FakePlatform::emitted(std::string_view event) const {
  std::lock_guard lock(mutex);
  std::vector<Emitted> out;
  for (const auto& e : emitted_)
    if (e.event == event) out.push_back(e);
  return out;
}

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mutex);
  return calls_;
}

void FakePlatform::clear_records() {
  std::lock_guard lock(mutex);
  calls_.clear();
  emitted_.clear();
}

}  // namespace kelo::testing
