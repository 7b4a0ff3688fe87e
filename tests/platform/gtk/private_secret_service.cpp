#include "private_secret_service.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace kelo::testing {
namespace {

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Starts a program with its output in `log` and `input` written to its standard input.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& log, const std::string& input) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[0]);
  if (!input.empty()) (void)!::write(pipefd[1], input.data(), input.size());
  ::close(pipefd[1]);
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

template <class Fn>
bool within_ten_seconds(Fn&& ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

PrivateSecretService::PrivateSecretService(bool login_keyring) {
  namespace fs = std::filesystem;
  const fs::path run = dir_ / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir_ / "data");
  const std::string address = "unix:path=" + (dir_ / "bus").string();
  // Private runtime and data folders: the daemon must not find the shared one's control socket
  // or keyrings.
  auto env = environment_with({"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + run.string(),
                               "XDG_DATA_HOME=" + (dir_ / "data").string(),
                               "DBUS_SESSION_BUS_ADDRESS=" + address});

  bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
                   env, dir_ / "bus.log", "");
  if (bus_pid_ < 0 || !within_ten_seconds([&] { return fs::exists(dir_ / "bus"); })) {
    problem_ = "dbus-daemon did not start";
    return;
  }
  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (login_keyring) args.push_back("--unlock");
  keyring_pid_ = spawn(args, env, dir_ / "keyring.log", login_keyring ? "private-test-pw" : "");

  // This process's session bus is the private one from now on; a closing bus must not end the
  // test process (GDBus would by default).
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr || g_dbus_connection_is_closed(connection)) {
    problem_ = "this process already used another session bus; run one test per process";
    if (error) g_error_free(error);
    if (connection) g_object_unref(connection);
    return;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  bool owned = within_ten_seconds([&] {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has == TRUE;
  });
  if (!owned) {
    problem_ = "gnome-keyring-daemon did not take the bus name";
    g_object_unref(connection);
    return;
  }
  connection_ = connection;
}

PrivateSecretService::~PrivateSecretService() {
  stop();
  if (connection_) g_object_unref(connection_);
}

void PrivateSecretService::stop() {
  secret_service_disconnect();
  end(keyring_pid_);
  end(bus_pid_);
}

bool PrivateSecretService::lock(const std::string& collection_path) {
  GError* error = nullptr;
  const gchar* paths[] = {collection_path.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    problem_ = error ? error->message : "Lock failed";
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::optional<std::string> PrivateSecretService::find_item(const std::string& service,
                                                           const std::string& account) {
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attrs),
      G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(reply, "(aoao)", &unlocked, &locked);
  std::optional<std::string> found;
  const gchar* path = nullptr;
  while (!found && g_variant_iter_next(unlocked, "&o", &path)) found = path;
  while (!found && g_variant_iter_next(locked, "&o", &path)) found = path;
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(reply);
  return found;
}

}  // namespace kelo::testing
