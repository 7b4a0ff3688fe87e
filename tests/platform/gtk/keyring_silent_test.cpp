// A secret store that owns its bus name but never answers (hung, or waiting on something of its
// own): every keychain call fails within seconds with a sentence of its own, instead of holding
// the caller for the bus's 25 s. The store runs on a private bus in this test process.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "platform/gtk/secret_keyring.h"
#include "support/temp_dir.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)";

class SilentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bus of our own that starts no services: nothing may answer for the store but us.
    testing::write_file(dir_ / "bus.conf", R"(<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>)");
    const std::string command = "dbus-daemon --config-file=" + (dir_ / "bus.conf").string() +
                                " --fork --print-address=1 --print-pid=1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char address[512] = {}, pid[32] = {};
    const bool read = std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out);
    pclose(out);
    if (!read) GTEST_SKIP() << "needs dbus-daemon";
    std::string text = address;
    text.erase(text.find_last_not_of('\n') + 1);
    bus_pid_ = std::atoi(pid);
    // libsecret and GDBus take the session bus from here on their first use.
    setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
  }

  void own_silent_store() {
    // The "store": owns the name, with its objects served on a context nobody runs, so calls to
    // them are received and never answered.
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << (error ? error->message : "");
    silent_ = g_main_context_new();
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    g_main_context_push_thread_default(silent_);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation*, gpointer) {},
        nullptr,
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(
        bus_, "/org/freedesktop/secrets", node_->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_main_context_pop_thread_default(silent_);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);
  }

  void TearDown() override {
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    if (bus_ != nullptr) g_object_unref(bus_);
    if (silent_ != nullptr) g_main_context_unref(silent_);
    // Calls left behind by the keyring end when the bus goes away.
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
  }

  testing::TempDir dir_;
  int bus_pid_ = 0;
  GDBusConnection* bus_ = nullptr;
  GMainContext* silent_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
};

TEST_F(SilentStoreTest, EveryCallFailsWithinSeconds) {
  own_silent_store();
  platform::SecretKeyring keyring;
  const auto started = std::chrono::steady_clock::now();
  auto calls = std::async(std::launch::async, [&] {
    auto read = keyring.read("com.voruvudezivev.kelo", "session");
    auto written = keyring.write("com.voruvudezivev.kelo", "session", "{}");
    auto removed = keyring.remove("com.voruvudezivev.kelo", "session");
    return std::tuple{read, written, removed};
  });
  // Three calls at a 3 s limit each; the bus's own limit would be 75 s.
  ASSERT_EQ(calls.wait_for(40s), std::future_status::ready);
  auto [read, written, removed] = calls.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().sentence, "the keychain did not answer");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().sentence, "the keychain did not answer");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().sentence, "the keychain did not answer");
  std::printf("three calls took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
}

// No store on the bus at all: the user reads a sentence, the bus's own text goes to the detail.
TEST_F(SilentStoreTest, AMissingStoreIsNamedForTheUser) {
  platform::SecretKeyring keyring;
  auto read = std::async(std::launch::async, [&] {
                return keyring.read("com.voruvudezivev.kelo", "session");
              }).get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().sentence, "the keychain isn't running");
  EXPECT_NE(read.error().detail.find("org.freedesktop.secrets"), std::string::npos)
      << read.error().detail;
}

}  // namespace
}  // namespace kelo
