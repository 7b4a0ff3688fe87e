// The GTK application as composition: start-up, the event loop and quitting, the hooks, the
// folders, launch at login and the browser.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "platform/gtk/app_impl.h"

namespace kelo::platform::gtk {

Status GtkApp::Impl::open(std::string_view url) {
  if (!is_web_address(url)) return fail("Only web addresses can be opened in the browser.");
  if (options.url_opener) return options.url_opener(url);
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error))
    return fail("Kelo couldn't open your web browser.", error_text(error));
  return ok_status();
}

// Ends the runtime's work before the windows go: no new jobs, timers cancelled, long jobs
// asked to stop. Jobs still running may be waiting for the main thread, so the loop keeps
// turning while they finish. False when some job did not end within `limit`.
bool GtkApp::Impl::stop_background_work(std::chrono::steady_clock::duration limit) {
  runtime.shut_down();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (runtime.drain_for(std::chrono::milliseconds(5))) return true;
  }
  return runtime.drain_for(std::chrono::milliseconds(0));
}

void GtkApp::Impl::shut_down() {
  running = false;
  {
    std::lock_guard lock(asks_mutex);
    for (auto& pending : asks) {
      if (!pending->done) {
        pending->done = true;
        pending->answer.set_value(fail("Kelo is closing."));
      }
    }
    asks.clear();
  }
  {
    std::lock_guard lock(shortcuts_mutex);
    for (const auto& [text, shortcut] : shortcuts) keybinder_unbind_all(shortcut.keystring.c_str());
    shortcuts.clear();
  }
  std::vector<GtkWidget*> windows;
  for (auto& [label, v] : views) windows.push_back(v->window);
  for (GtkWidget* w : windows) gtk_widget_destroy(w);
  if (tray_host_watch != 0) {
    g_bus_unwatch_name(tray_host_watch);
    tray_host_watch = 0;
  }
  tray_ready = false;
  indicator.reset();
  if (menu) {
    gtk_widget_destroy(menu);
    menu.reset();
    tray_items.clear();
  }
  // Jobs queued for the main thread meanwhile run now and find everything closed.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  web_context.reset();
  instance.reset();
  if (notify_ready) {
    notify_uninit();
    notify_ready = false;
  }
}

GtkApp::GtkApp(const config::AppConfig& config, Keyring& keyring, Options options)
    : impl_(std::make_unique<Impl>(this, config, keyring, std::move(options))) {}

GtkApp::~GtkApp() {
  // Tests that never ran the loop still end every job they started.
  impl_->runtime.shut_down();
  impl_->runtime.drain();
}

void GtkApp::on_ready(std::function<Status()> setup) { impl_->setup = std::move(setup); }

void GtkApp::set_command_handler(std::function<bool(Invocation)> handler) {
  impl_->command_handler = std::move(handler);
}

void GtkApp::on_window_event(std::function<void(WindowEvent&)> handler) {
  impl_->window_event_handler = std::move(handler);
}

void GtkApp::on_second_instance(std::function<void()> handler) {
  impl_->second_instance_handler = std::move(handler);
}

void GtkApp::on_page_loaded(std::function<void(std::string_view)> handler) {
  impl_->page_loaded_handler = std::move(handler);
}

std::vector<std::string> GtkApp::args() { return impl_->process_args; }

namespace {

// The quit signal caught, for the checks between start-up's steps, and the pipe that wakes the
// loop for it: the handler may only note a number and write a byte.
volatile std::sig_atomic_t quit_signal = 0;
volatile std::sig_atomic_t quit_wakeup = -1;

void on_quit_signal(int signal_number) {
  const int saved_errno = errno;
  quit_signal = signal_number;
  if (const int fd = quit_wakeup; fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void handle_quit_signals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// SIGTERM and SIGINT for the length of one run: each is noted for the checks between start-up's
// steps and wakes the loop, whose watch quits. Released before the shutdown with the default
// action back, so a second signal then ends the process at once.
class QuitSignals {
 public:
  explicit QuitSignals(GtkApp& app) {
    if (g_unix_open_pipe(fds_, FD_CLOEXEC, nullptr)) {
      g_unix_set_fd_nonblocking(fds_[0], TRUE, nullptr);
      g_unix_set_fd_nonblocking(fds_[1], TRUE, nullptr);
      watch_ = g_unix_fd_add(fds_[0], G_IO_IN, &QuitSignals::on_wakeup, &app);
      quit_wakeup = fds_[1];
    }
    handle_quit_signals(on_quit_signal);
    // A signal noted before the pipe existed still reaches the loop.
    if (quit_signal != 0 && fds_[1] >= 0) on_quit_signal(quit_signal);
  }
  ~QuitSignals() { release(); }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    handle_quit_signals(SIG_DFL);
    quit_wakeup = -1;
    quit_signal = 0;
    if (watch_ != 0) g_source_remove(watch_);
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  static gboolean on_wakeup(gint fd, GIOCondition, gpointer app) {
    char bytes[16];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    static_cast<GtkApp*>(app)->exit(0);
    return G_SOURCE_CONTINUE;
  }

  int fds_[2] = {-1, -1};
  guint watch_ = 0;
  bool released_ = false;
};

}  // namespace

void GtkApp::keep_early_quit_signals() { handle_quit_signals(on_quit_signal); }

bool GtkApp::Impl::quit_signalled() { return quit_signal != 0; }

int GtkApp::run(int argc, char** argv) {
  Impl& m = *impl_;
  m.process_args.assign(argv, argv + argc);
  switch (automation_request(m.process_args)) {
    case AutomationRequest::Off:
      break;
    case AutomationRequest::On:
      m.automation = true;
      break;
    case AutomationRequest::Refused:
      std::fprintf(stderr, "Kelo can be driven by --automation only inside its test harness.\n");
      return 2;
  }
  threads::set_main_thread(std::this_thread::get_id());

  // Start-up (the web context's GL set-up and three web views above all) can take seconds, and
  // the loop sees a signal only once it turns: a signal meanwhile is also checked for between
  // start-up's steps, each ending the run as soon as it is seen.
  QuitSignals quit_signals(*this);
  // One kept from before: nothing has started yet, so there is nothing to end but the run.
  if (Impl::quit_signalled()) return 0;

  // Global shortcuts and window placement need X11 (XWayland serves too). GDK keeps a copy of
  // the string and drops the previous one unfreed: once per process (tests run several apps).
  static std::once_flag backends_chosen;
  std::call_once(backends_chosen, [] { gdk_set_allowed_backends("x11"); });
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "Kelo needs a graphical session: start it from your desktop (no display could "
                 "be opened).\n");
    return 1;
  }

  const std::string& instance_id =
      m.options.instance_id.empty() ? m.config.identity.identifier : m.options.instance_id;
  auto guard = InstanceGuard::acquire(instance_id, [this] {
    if (impl_->second_instance_handler) impl_->second_instance_handler();
  });
  if (!guard) {
    std::fprintf(stderr, "error while building Kelo: %s\n", guard.error().sentence.c_str());
    return 1;
  }
  if (guard->first == InstanceGuard::Role::Secondary) return 0;
  m.instance = std::move(guard->second);

  const auto& icon = m.config.default_icon;
  g_autoptr(GBytes) pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                          icon.width, icon.height, icon.width * 4);
  gtk_window_set_default_icon(pixbuf);
  g_set_application_name(m.config.identity.product_name.c_str());

  keybinder_init();
  // Accelerators name the physical keys ("<Control><Shift>m"). Cooked matching would compare the
  // shifted symbol ("M") with the bound one and never fire a shortcut that holds Shift on a letter.
  keybinder_set_use_cooked_accelerators(FALSE);
  m.notify_ready = notify_init(m.config.identity.product_name.c_str());
  // Registering on the bus (above) and the web context's GL set-up each take a second or more
  // under load: a signal during one is seen after it.
  if (Impl::quit_signalled()) return 0;
  m.create_context();
  if (Impl::quit_signalled()) return 0;
  if (m.automation) m.enable_automation();

  m.running = true;
  post([this] {
    // Quitting already: the loop's watch ends the run.
    if (!impl_->setup || Impl::quit_signalled()) return;
    Status status = fail("set-up failed");
    try {
      status = impl_->setup();
    } catch (const std::exception& e) {
      status = fail(e.what());
    }
    if (!status && Impl::quit_signalled()) {
      log::info(log::kTarget, "start-up ended by a quit signal");
    } else if (!status) {
      log::error(log::kTarget, "Failed to setup app: {}", status.error().sentence);
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().sentence.c_str());
      exit(1);
    }
  });
  m.instance->run();
  quit_signals.release();
  const bool drained = m.stop_background_work(kStopLimit);
  m.shut_down();
  if (!drained && !m.restart_requested) {
    // A job that ignores the stop request would keep the process alive; the user asked to quit.
    log::warn(kTarget, "background work still running at exit; leaving it");
    std::fflush(nullptr);
    std::_Exit(m.exit_code);
  }

  if (m.restart_requested) {
    std::vector<char*> argv_copy;
    std::string program = m.options.executable.string();
    argv_copy.push_back(program.data());
    for (std::size_t i = 1; i < m.process_args.size(); ++i)
      argv_copy.push_back(m.process_args[i].data());
    argv_copy.push_back(nullptr);
    g_setenv("KELO_RESTARTED", "1", TRUE);
    execv(program.c_str(), argv_copy.data());
    log::error(kTarget, "restart: {}", std::strerror(errno));
    std::fprintf(stderr, "Kelo couldn't restart: %s\n", std::strerror(errno));
    return 1;
  }
  return m.exit_code;
}

Runtime& GtkApp::runtime() { return impl_->runtime; }

Clock& GtkApp::clock() { return Clock::system(); }

void GtkApp::run_on_main(std::function<void()> fn) { post(std::move(fn)); }

Keyring& GtkApp::keyring() { return impl_->keyring; }

Status GtkApp::set_autostart(bool enabled) {
  if (enabled && impl_->options.executable.empty())
    return fail("Kelo couldn't find its own program file.");
  return write_autostart(autostart_file(impl_->config.identity.identifier),
                         impl_->config.identity.product_name, impl_->options.executable, enabled);
}

Result<bool> GtkApp::autostart_enabled() {
  return read_autostart(autostart_file(impl_->config.identity.identifier));
}

Status GtkApp::open_url(std::string_view url) { return impl_->open(url); }

std::optional<std::filesystem::path> GtkApp::data_dir() {
  return app_folder(g_get_user_data_dir(), impl_->config.identity.identifier);
}

std::optional<std::filesystem::path> GtkApp::log_dir() {
  return app_folder(g_get_user_state_dir(), impl_->config.identity.identifier);
}

std::optional<std::filesystem::path> GtkApp::home_dir() {
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

void GtkApp::restart() {
  impl_->restart_requested = true;
  exit(0);
}

void GtkApp::exit(int code) {
  auto quit = [this, code] {
    impl_->exit_code = code;
    if (impl_->instance && impl_->running) impl_->instance->quit();
  };
  if (on_main_thread()) {
    quit();
  } else {
    post(std::move(quit));
  }
}

}  // namespace kelo::platform::gtk
