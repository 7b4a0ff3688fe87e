// A music player for the end-to-end suite, where no real one runs: it owns
// org.mpris.MediaPlayer2.NAME (NAME is its one argument) on the session bus and serves the
// player's interface at /org/mpris/MediaPlayer2. It prints "ready" once it owns the name, then
// one line per call it receives: "call METHOD STATUS", the playback status after the call
// ("Playing", "Paused" or "Stopped"), with "Next" and "Previous" also moving its track number
// ("call Next Playing 2"). It plays no sound itself; SIGTERM or SIGINT ends it.
//
// The suite compiles it when it starts (cc and GLib's development files are build needs anyway).
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>

static const char kInterface[] =
    "<node>"
    "<interface name='org.mpris.MediaPlayer2'>"
    "<method name='Raise'/><method name='Quit'/>"
    "<property name='Identity' type='s' access='read'/>"
    "<property name='CanQuit' type='b' access='read'/>"
    "<property name='CanRaise' type='b' access='read'/>"
    "<property name='HasTrackList' type='b' access='read'/>"
    "</interface>"
    "<interface name='org.mpris.MediaPlayer2.Player'>"
    "<method name='PlayPause'/><method name='Play'/><method name='Pause'/>"
    "<method name='Stop'/><method name='Next'/><method name='Previous'/>"
    "<method name='OpenUri'><arg type='s' direction='in'/></method>"
    "<property name='PlaybackStatus' type='s' access='read'/>"
    "<property name='CanControl' type='b' access='read'/>"
    "</interface>"
    "</node>";

static const char *status = "Paused";
static int track = 1;

static void on_call(GDBusConnection *connection, const gchar *sender, const gchar *path,
                    const gchar *interface, const gchar *method, GVariant *parameters,
                    GDBusMethodInvocation *invocation, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)parameters, (void)data;
  if (g_strcmp0(method, "PlayPause") == 0)
    status = g_strcmp0(status, "Playing") == 0 ? "Paused" : "Playing";
  else if (g_strcmp0(method, "Play") == 0)
    status = "Playing";
  else if (g_strcmp0(method, "Pause") == 0)
    status = "Paused";
  else if (g_strcmp0(method, "Stop") == 0)
    status = "Stopped";
  else if (g_strcmp0(method, "Next") == 0)
    ++track;
  else if (g_strcmp0(method, "Previous") == 0 && track > 1)
    --track;
  printf("call %s %s %d\n", method, status, track);
  fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant *on_property(GDBusConnection *connection, const gchar *sender, const gchar *path,
                             const gchar *interface, const gchar *name, GError **error,
                             gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)error, (void)data;
  if (g_strcmp0(name, "Identity") == 0) return g_variant_new_string("Kelo test player");
  if (g_strcmp0(name, "PlaybackStatus") == 0) return g_variant_new_string(status);
  if (g_strcmp0(name, "HasTrackList") == 0) return g_variant_new_boolean(FALSE);
  return g_variant_new_boolean(TRUE);
}

static void on_bus(GDBusConnection *connection, const gchar *name, gpointer data) {
  (void)name;
  static const GDBusInterfaceVTable vtable = {on_call, on_property, NULL, {0}};
  GDBusNodeInfo *node = data;
  for (int i = 0; node->interfaces[i] != NULL; ++i)
    g_dbus_connection_register_object(connection, "/org/mpris/MediaPlayer2", node->interfaces[i],
                                      &vtable, NULL, NULL, NULL);
}

static void on_name(GDBusConnection *connection, const gchar *name, gpointer data) {
  (void)connection, (void)name, (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer data) {
  (void)connection, (void)data;
  fprintf(stderr, "mpris-player: could not own %s\n", name);
  exit(1);
}

static gboolean on_signal(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: mpris-player NAME\n");
    return 2;
  }
  gchar *bus_name = g_strconcat("org.mpris.MediaPlayer2.", argv[1], NULL);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kInterface, NULL);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, bus_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                               on_bus, on_name, on_name_lost, node, NULL);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_free(bus_name);
  return 0;
}
