// A file dragged from another window and dropped on a page: the real WebKitGTK view under Xvfb,
// with the pointer driven through the X server's test extension, so GTK and WebKit see the
// same drag a person makes. A dropped file must never replace the app's page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/gtk/gtk_app.h"
#include "support/fake_platform.h"
#include "support/private_display.h"
#include "support/temp_dir.h"

// Last, and without the macros that clash with the names above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool
#undef True
#undef False

extern "C" GResource* kelo_test_page_get_resource(void);

namespace kelo::platform::gtk {
namespace {

constexpr guint kWatchdogSeconds = 60;
constexpr guint kStepMs = 60;
constexpr int kSourceSize = 160;

struct Point {
  int x = 0;
  int y = 0;
};

// The screen position of a widget's centre.
Point centre(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (!gtk_widget_get_has_window(widget)) {
    x += a.x;
    y += a.y;
  }
  return {x + a.width / 2, y + a.height / 2};
}

extern "C" char** environ;

class Drop : public ::testing::Test {
 protected:
  // A display of the test's own: the pointer is shared by everything on a display, and windows
  // of suites running beside this one could lie over the path of the drag.
  void SetUp() override {
    xvfb.emplace();
    if (xvfb->missing()) GTEST_SKIP() << "needs Xvfb";
    ASSERT_FALSE(xvfb->name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb->name().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
  }

  void TearDown() override {
    app.reset();
    if (source_pid > 0) {
      kill(source_pid, SIGTERM);
      waitpid(source_pid, nullptr, 0);
    }
    xvfb.reset();
  }

  // Drags a file from another program onto the page; afterwards `final_uri` is the page's
  // address once the drop has had time to act, and `entered` tells whether the drag reached it.
  void drag_file_onto_page() {
    Options options;
    options.page = kelo_test_page_get_resource();
    options.page_root = "/com/voruvudezivev/kelo/test-page";
    options.instance_id = "com.voruvudezivev.kelo.droptest" + std::to_string(getpid());
    options.url_opener = [](std::string_view) { return ok_status(); };
    start_source();
    app = std::make_unique<GtkApp>(config::app_config(), keyring, options);
    app->set_command_handler([this](Invocation call) {
      if (call.name != "report") return false;
      call.responder.resolve(nullptr);
      if (call.args.contains("booted") && !started) {
        started = true;
        // The drag starts once the source program's window is on the display: on a loaded
        // machine it may map long after the page has booted.
        g_timeout_add(
            100,
            +[](gpointer self) -> gboolean {
              auto* test = static_cast<Drop*>(self);
              if (!std::filesystem::exists(test->dir / "source-ready")) return G_SOURCE_CONTINUE;
              test->begin_drag();
              return G_SOURCE_REMOVE;
            },
            this);
      }
      if (call.args.contains("entered")) entered = true;
      return true;
    });
    app->on_ready([this]() -> Status {
      g_timeout_add_seconds(
          kWatchdogSeconds,
          +[](gpointer self) -> gboolean {
            ADD_FAILURE() << "the drop test's main loop timed out";
            static_cast<Drop*>(self)->app->exit(3);
            return G_SOURCE_REMOVE;
          },
          this);
      config::WindowDef def = *config::app_config().window("main");
      def.center = false;
      def.url = "index.html";
      Status made = app->create_window(def, true);
      if (!made) return made;
      page_uri = webkit_web_view_get_uri(app->web_view("main"));
      GtkWidget* page_window = gtk_widget_get_toplevel(GTK_WIDGET(app->web_view("main")));
      gtk_window_move(GTK_WINDOW(page_window), 260, 0);
      return ok_status();
    });
    std::string name = "drop-test";
    char* argv[] = {name.data(), nullptr};
    EXPECT_EQ(app->run(1, argv), 0);
  }

  // The drag's source is another program, as a file manager is: a window at the top left of
  // the display offering the file. (A drag within one process is a different path in WebKit.)
  void start_source() {
    testing::write_file(dir / "report.txt", "a dropped file\n");
    gchar* uri = g_filename_to_uri((dir / "report.txt").c_str(), nullptr, nullptr);
    file_uri = uri;
    g_free(uri);
    source_pid = fork();
    if (source_pid != 0) return;
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), kSourceSize, kSourceSize);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("report.txt"));
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry uris{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(
        box, GDK_BUTTON1_MASK, &uris, 1,
        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
    g_signal_connect(box, "drag-data-get", G_CALLBACK(&Drop::on_drag_data_get), this);
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       testing::write_file(static_cast<Drop*>(self)->dir / "source-ready", "1");
                       return FALSE;
                     }),
                     this);
    gtk_widget_show_all(window);
    gtk_main();
    _exit(0);
  }

  // Press on the source, move in steps onto the page, hover, release, then look.
  void begin_drag() {
    webkit_web_view_evaluate_javascript(
        app->web_view("main"),
        "document.addEventListener('dragenter', () => window.__keloBridge.invoke('report', "
        "{entered: true}), {once: true});",
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    Point from{kSourceSize / 2, kSourceSize / 2};
    Point to = centre(GTK_WIDGET(app->web_view("main")));
    display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    plan.clear();
    plan.push_back({from, 0});
    plan.push_back({from, 1});
    for (int i = 1; i <= 12; ++i)
      plan.push_back({{from.x + (to.x - from.x) * i / 12, from.y + (to.y - from.y) * i / 12}, 0});
    for (int i = 0; i < 25; ++i) plan.push_back({{to.x + (i % 2 ? 3 : -3), to.y}, 0});
    plan.push_back({to, 2});
    g_timeout_add(
        kStepMs, +[](gpointer self) -> gboolean { return static_cast<Drop*>(self)->step(); }, this);
  }

  // In the source program: hands over the file and leaves a mark that the drop took place.
  static void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                               gpointer self) {
    auto* test = static_cast<Drop*>(self);
    testing::write_file(test->dir / "dropped", "yes");
    std::string uri = test->file_uri;
    gchar* list[] = {uri.data(), nullptr};
    gtk_selection_data_set_uris(data, list);
  }

  struct Move {
    Point at;
    int button;  // 0 move, 1 press, 2 release
  };

  gboolean step() {
    if (next < plan.size()) {
      const Move& m = plan[next++];
      XTestFakeMotionEvent(display, -1, m.at.x, m.at.y, CurrentTime);
      if (m.button) XTestFakeButtonEvent(display, 1, m.button == 1 ? 1 : 0, CurrentTime);
      XFlush(display);
      return G_SOURCE_CONTINUE;
    }
    // A drag the desktop missed (a press that came before the source window took input on a
    // loaded machine) is made again: what is checked is what the page does with a drop.
    if (!entered && !std::filesystem::exists(dir / "dropped") && attempts++ < 3) {
      next = 0;
      return G_SOURCE_CONTINUE;
    }
    // A view that opens the file has done so well within this time.
    g_timeout_add(
        2500,
        +[](gpointer self) -> gboolean {
          auto* test = static_cast<Drop*>(self);
          test->final_uri = webkit_web_view_get_uri(test->app->web_view("main"));
          test->app->exit(0);
          return G_SOURCE_REMOVE;
        },
        this);
    return G_SOURCE_REMOVE;
  }

  std::optional<testing::PrivateDisplay> xvfb;
  pid_t source_pid = 0;
  testing::TempDir dir;
  testing::FakeKeyring keyring;
  std::unique_ptr<GtkApp> app;
  Display* display = nullptr;
  std::vector<Move> plan;
  size_t next = 0;
  int attempts = 0;
  bool started = false;

  bool entered = false;
  std::string file_uri;
  std::string page_uri;
  std::string final_uri;
};

TEST_F(Drop, ADroppedFileLeavesThePageInPlace) {
  drag_file_onto_page();
  EXPECT_TRUE(entered) << "the drag never reached the page";
  EXPECT_TRUE(std::filesystem::exists(dir / "dropped")) << "the file was never dropped";
  EXPECT_EQ(final_uri, page_uri);
}

}  // namespace
}  // namespace kelo::platform::gtk
