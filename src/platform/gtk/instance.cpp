#include "platform/gtk/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/gtk/holders.h"
#include "util/log.h"

namespace kelo::platform::gtk {

namespace {

constexpr std::string_view kTarget = "kelo_desktop_lib::instance";

// Set by restart(): the previous process may still hold the name for a moment.
constexpr const char* kRestartedVariable = "KELO_RESTARTED";

bool have_session_bus() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) log::info(kTarget, "no session bus: {}", error_text(error));
  return bus != nullptr;
}

}  // namespace

struct InstanceGuard::Impl {
  std::function<void()> on_second_instance;
  // Dropping the application releases its bus name at once, so a restarted process can take it.
  Ref<GtkApplication> app;
  gulong activate_handler = 0;
  bool started = false;  // the application's own first activation has been seen
  Ref<GMainLoop> loop;   // run() without a bus
  int lock_fd = -1;
  Ref<GSocketService> service;
  std::string socket_path;

  ~Impl() {
    if (app && activate_handler) g_signal_handler_disconnect(app.get(), activate_handler);
    if (service) {
      g_socket_service_stop(service);
      g_socket_listener_close(G_SOCKET_LISTENER(service.get()));
      g_unlink(socket_path.c_str());
    }
    if (lock_fd >= 0) close(lock_fd);
  }

  void second_instance() noexcept {
    try {
      if (on_second_instance) on_second_instance();
    } catch (...) {
      log::error(kTarget, "second-launch handler failed");
    }
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // g_application_run activates the application once for its own launch.
    if (!impl->started) {
      impl->started = true;
      return;
    }
    impl->second_instance();
  }

  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer data) {
    static_cast<Impl*>(data)->second_instance();
    return TRUE;
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::~InstanceGuard() = default;

bool InstanceGuard::uses_lock_file() const { return impl_->lock_fd >= 0; }

void InstanceGuard::run() {
  if (impl_->app) {
    g_application_hold(G_APPLICATION(impl_->app.get()));
    g_application_run(G_APPLICATION(impl_->app.get()), 0, nullptr);
    return;
  }
  impl_->loop.reset(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(impl_->loop);
  impl_->loop.reset();
}

void InstanceGuard::quit() {
  if (impl_->app) {
    g_application_quit(G_APPLICATION(impl_->app.get()));
  } else if (impl_->loop) {
    g_main_loop_quit(impl_->loop);
  }
}

Result<std::pair<InstanceGuard::Role, std::unique_ptr<InstanceGuard>>> InstanceGuard::acquire(
    std::string_view identifier, std::function<void()> on_second_instance) {
  using Out = std::pair<Role, std::unique_ptr<InstanceGuard>>;
  auto impl = std::make_unique<Impl>();
  impl->on_second_instance = std::move(on_second_instance);
  const std::string id(identifier);
  bool restarted = std::getenv(kRestartedVariable) != nullptr;
  g_unsetenv(kRestartedVariable);

  if (have_session_bus()) {
    // After a restart the old process may still be releasing the name: try for a while.
    for (int attempt = 0;; ++attempt) {
      Ref<GtkApplication> app(gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
      g_autoptr(GError) error = nullptr;
      if (!g_application_register(G_APPLICATION(app.get()), nullptr, &error)) {
        log::warn(kTarget, "single instance: {}", error_text(error));
        break;  // fall back to the lock file
      }
      if (!g_application_get_is_remote(G_APPLICATION(app.get()))) {
        impl->activate_handler =
            g_signal_connect(app.get(), "activate", G_CALLBACK(&Impl::on_activate), impl.get());
        impl->app = std::move(app);
        return Out{Role::Primary,
                   std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(impl)))};
      }
      if (restarted && attempt < 40) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // Running a remote application activates the primary one and returns at once.
      g_application_run(G_APPLICATION(app.get()), 0, nullptr);
      return Out{Role::Secondary, nullptr};
    }
  }

  // No session bus: a lock file and a socket in the user's runtime folder.
  std::string dir = g_get_user_runtime_dir();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail(fmt::format("Couldn't create {}: {}", dir, std::strerror(errno)));
  std::string lock_path = fmt::format("{}/{}.lock", dir, id);
  impl->socket_path = fmt::format("{}/{}.sock", dir, id);
  impl->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->lock_fd < 0)
    return fail(fmt::format("Couldn't open {}: {}", lock_path, std::strerror(errno)));

  if (flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return fail(fmt::format("Couldn't lock {}: {}", lock_path, std::strerror(errno)));
    // Another instance runs; it may still be opening its socket. After a restart the old
    // process may also still hold the lock for a moment.
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(impl->socket_path.c_str());
    g_autoptr(GSocketClient) client = g_socket_client_new();
    bool told = false;
    for (int attempt = 0; attempt < 60 && !told; ++attempt) {
      if (restarted && flock(impl->lock_fd, LOCK_EX | LOCK_NB) == 0) break;
      g_autoptr(GSocketConnection) connection =
          g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
      if (connection) {
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        g_output_stream_write_all(out, "show\n", 5, nullptr, nullptr, nullptr);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        told = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (told) return Out{Role::Secondary, nullptr};
    if (!restarted || flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0)
      return fail("Kelo is already running but did not answer.");
  }

  // The lock is ours, so a socket file left over is stale.
  g_unlink(impl->socket_path.c_str());
  impl->service.reset(g_socket_service_new());
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(impl->socket_path.c_str());
  g_autoptr(GError) error = nullptr;
  mode_t old_mask = umask(0077);
  gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service.get()), address,
                                                 G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                                 nullptr, nullptr, &error);
  umask(old_mask);
  if (!added)
    return fail(fmt::format("Couldn't listen on {}: {}", impl->socket_path, error_text(error)));
  g_signal_connect(impl->service.get(), "incoming", G_CALLBACK(&Impl::on_incoming), impl.get());
  g_socket_service_start(impl->service);
  return Out{Role::Primary, std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(impl)))};
}

}  // namespace kelo::platform::gtk
