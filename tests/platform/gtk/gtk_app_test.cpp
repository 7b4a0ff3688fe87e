// The real desktop side under Xvfb: windows, the page scheme, the bridge in both directions,
// the origin and navigation guards, the tray, shortcuts and dialogs. Each test runs the GTK loop
// with a watchdog, so a lost callback fails the test instead of hanging it.
#include "platform/gtk/gtk_app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "config/config.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

extern "C" GResource* kelo_test_page_get_resource(void);

namespace kelo::platform::gtk {
namespace {

using namespace std::chrono_literals;

constexpr guint kWatchdogSeconds = 60;

class DesktopApp : public ::testing::Test {
 protected:
  DesktopApp() {
    options.page = kelo_test_page_get_resource();
    options.page_root = "/com/voruvudezivev/kelo/test-page";
    options.instance_id = "com.voruvudezivev.kelo.test" + std::to_string(getpid());
    options.url_opener = [this](std::string_view url) {
      std::lock_guard lock(mutex);
      opened.emplace_back(url);
      return ok_status();
    };
  }

  // Runs the application; `ready` runs on the main thread once the loop is up.
  int run(std::function<void()> ready) {
    app = std::make_unique<GtkApp>(config::app_config(), keyring, options);
    app->set_command_handler([this](Invocation call) {
      if (call.name == "report") {
        call.responder.resolve(nullptr);
        if (on_report) on_report(call.window, call.args);
        return true;
      }
      return handler ? handler(call) : false;
    });
    app->on_window_event([this](WindowEvent& event) {
      window_events.push_back(
          event.label + (event.kind == WindowEventKind::CloseRequested ? " close" : " destroyed"));
      if (keep_on_close.count(event.label) && event.kind == WindowEventKind::CloseRequested)
        event.prevent_close();
      if (on_window_event) on_window_event(event);
    });
    watchdog_ = 0;
    app->on_ready([this, ready]() -> Status {
      watchdog_ = g_timeout_add_seconds(
          kWatchdogSeconds,
          +[](gpointer data) -> gboolean {
            ADD_FAILURE() << "the test's main loop timed out";
            auto* self = static_cast<DesktopApp*>(data);
            self->watchdog_ = 0;
            self->app->exit(3);
            return G_SOURCE_REMOVE;
          },
          this);
      ready();
      return ok_status();
    });
    std::string name = "desktop-test";
    char* argv[] = {name.data(), nullptr};
    int code = app->run(1, argv);
    if (watchdog_) g_source_remove(watchdog_);
    return code;
  }

  void finish() { app->exit(0); }

  // A window showing the test page (index.html with `hash`).
  config::WindowDef page_window(std::string label, std::string hash = {}) {
    config::WindowDef def = *config::app_config().window("main");
    def.label = std::move(label);
    def.url = "index.html" + hash;
    return def;
  }

  void eval(std::string_view label, const std::string& script) {
    WebKitWebView* view = app->web_view(label);
    ASSERT_NE(view, nullptr) << label;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Runs `fn` on the main thread when `done` holds, checking every 20 ms.
  void when(std::function<bool()> done, std::function<void()> fn) {
    struct Poll {
      std::function<bool()> done;
      std::function<void()> fn;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        +[](gpointer data) -> gboolean {
          auto* p = static_cast<Poll*>(data);
          if (!p->done()) return G_SOURCE_CONTINUE;
          p->fn();
          return G_SOURCE_REMOVE;
        },
        new Poll{std::move(done), std::move(fn)},
        [](gpointer data) { delete static_cast<Poll*>(data); });
  }

  testing::FakeKeyring keyring;
  Options options;
  std::unique_ptr<GtkApp> app;
  std::function<void(const std::string& window, const Json& args)> on_report;
  std::function<bool(Invocation&)> handler;
  std::function<void(WindowEvent&)> on_window_event;
  std::set<std::string> keep_on_close;
  std::vector<std::string> window_events;
  std::mutex mutex;
  std::vector<std::string> opened;
  guint watchdog_ = 0;
};

TEST_F(DesktopApp, CreatesWindowsHiddenAsConfigured) {
  keep_on_close = {"main"};
  std::thread worker;
  std::atomic<bool> worker_done{false};
  int code = run([&] {
    for (const auto& def : config::app_config().windows)
      ASSERT_TRUE(app->create_window(def, false).ok());
    EXPECT_FALSE(app->create_window(config::app_config().windows[0], false).ok())
        << "a label twice";
    for (const auto& def : config::app_config().windows) {
      SCOPED_TRACE(def.label);
      GtkWindow* w = app->window(def.label);
      ASSERT_NE(w, nullptr);
      EXPECT_TRUE(app->has_window(def.label));
      EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
      EXPECT_STREQ(gtk_window_get_title(w), def.title.c_str());
      EXPECT_EQ(gtk_window_get_decorated(w), def.decorations);
      EXPECT_EQ(gtk_window_get_resizable(w), def.resizable);
      EXPECT_EQ(gtk_window_get_skip_taskbar_hint(w), def.skip_taskbar);
      EXPECT_EQ(gtk_window_get_focus_on_map(w), def.focus);
      EXPECT_TRUE(gtk_window_get_accept_focus(w));
      int width = 0, height = 0;
      gtk_window_get_default_size(w, &width, &height);
      EXPECT_EQ(width, def.width);
      EXPECT_EQ(height, def.height);
      int min_width = 0, min_height = 0;
      gtk_widget_get_size_request(GTK_WIDGET(w), &min_width, &min_height);
      EXPECT_EQ(min_width, def.resizable ? def.min_width.value_or(-1) : def.width);
      EXPECT_EQ(min_height, def.resizable ? def.min_height.value_or(-1) : def.height);
      // See-through only where a compositing manager blends it (Xvfb has none).
      const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(w)));
      EXPECT_EQ(gtk_widget_get_app_paintable(GTK_WIDGET(w)), def.transparent && composited);
      std::string uri = webkit_web_view_get_uri(app->web_view(def.label));
      EXPECT_EQ(uri, "kelo://app/" + def.url);
    }
    // From another thread: queued actions, waited-for queries (the main loop keeps running).
    worker = std::thread([&] {
      EXPECT_TRUE(app->show_window("main").ok());
      auto missing = app->show_window("nowhere");
      ASSERT_FALSE(missing.ok());
      EXPECT_EQ(missing.error().sentence, "There is no window \"nowhere\".");
      auto size = app->window_outer_size("splash");
      ASSERT_TRUE(size.ok()) << size.error().sentence;
      EXPECT_EQ(size->width, 360);
      EXPECT_EQ(size->height, 410);
      auto monitor = app->primary_monitor();
      ASSERT_TRUE(monitor.has_value());
      EXPECT_EQ(monitor->width, 1920);
      EXPECT_EQ(monitor->height, 1080);
      worker_done = true;
    });
    when(
        [&] {
          return worker_done.load() && gtk_widget_get_visible(GTK_WIDGET(app->window("main")));
        },
        [&] {
          // Closing: "main" keeps its window (the handler prevents it), "overlay" goes.
          gtk_widget_show(GTK_WIDGET(app->window("overlay")));  // only a shown window can be closed
          gtk_window_close(app->window("main"));
          gtk_window_close(app->window("overlay"));
          when([&] { return !app->has_window("overlay"); },
               [&] {
                 EXPECT_TRUE(app->has_window("main"));
                 EXPECT_TRUE(app->destroy_window("splash").ok());
                 EXPECT_FALSE(app->has_window("splash"));
                 EXPECT_EQ(window_events,
                           (std::vector<std::string>{"main close", "overlay close",
                                                     "overlay destroyed", "splash destroyed"}));
                 finish();
               });
        });
  });
  if (worker.joinable()) worker.join();
  EXPECT_EQ(code, 0);
}

struct Served {
  std::string mime;
  std::string policy;
};

void on_resource_finished(WebKitWebResource* r, gpointer data) {
  auto* out = static_cast<std::map<std::string, Served>*>(data);
  WebKitURIResponse* response = webkit_web_resource_get_response(r);
  if (!response) return;
  Served s;
  s.mime = webkit_uri_response_get_mime_type(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* csp =
      headers ? soup_message_headers_get_one(headers, "Content-Security-Policy") : nullptr;
  s.policy = csp ? csp : "";
  (*out)[webkit_web_resource_get_uri(r)] = s;
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                         gpointer data) {
  g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), data);
}

struct TitleWatch {
  std::string* title;
  GtkApp* app;
};

void on_title(WebKitWebView* v, GParamSpec*, gpointer data) {
  const char* t = webkit_web_view_get_title(v);
  if (t && g_str_has_prefix(t, "done:")) {
    auto* watch = static_cast<TitleWatch*>(data);
    *watch->title = t + 5;
    watch->app->exit(0);
  }
}

TEST_F(DesktopApp, ServesThePageWithContentTypesAndPolicy) {
  std::map<std::string, Served> served;
  Json page;
  on_report = [&](const std::string&, const Json& args) {
    if (args.contains("booted")) {
      eval("main", "kt.page()");
    } else if (args.contains("color")) {
      page = args;
      finish();
    }
  };
  int code = run([&] {
    ASSERT_TRUE(app->create_window(page_window("main"), false).ok());
    g_signal_connect(app->web_view("main"), "resource-load-started",
                     G_CALLBACK(on_resource_started), &served);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(page["inlineRan"], false) << "the inline script ran despite the policy";
  EXPECT_FALSE(page["violations"].empty());
  EXPECT_EQ(page["color"], "rgb(1, 2, 3)") << "the style sheet did not apply";
  EXPECT_EQ(page["secure"], true);
  EXPECT_EQ(page["origin"], "kelo://app");
  const auto& policy = config::app_config().csp;
  // The policy the page enforces is the one sent with it.
  EXPECT_EQ(page["policy"], policy);
  EXPECT_EQ(served["kelo://app/index.html"].mime, "text/html");
  EXPECT_EQ(served["kelo://app/test.js"].mime, "text/javascript");
  EXPECT_EQ(served["kelo://app/style.css"].mime, "text/css");
}

TEST_F(DesktopApp, CommandsRoundTripThroughTheBridge) {
  std::vector<std::string> callers;
  std::vector<std::thread> workers;
  handler = [&](Invocation& call) {
    callers.push_back(call.name + "@" + call.window);
    if (call.name == "echo") {
      call.responder.resolve(call.args);
    } else if (call.name == "later") {
      // Answered from another thread, after the handler returned.
      workers.emplace_back([responder = call.responder] {
        std::this_thread::sleep_for(20ms);
        responder.resolve(Json{{"late", true}});
      });
    } else if (call.name == "bytes") {
      const std::uint8_t bytes[] = {0, 1, 2, 255};
      call.responder.resolve_bytes(bytes);
    } else if (call.name == "fails") {
      call.responder.reject("That didn't work.");
    } else if (call.name == "twice") {
      call.responder.resolve(1);
      call.responder.resolve(2);
    } else if (call.name == "silent") {
      // No answer at all.
    } else if (call.name == "refused-then-false") {
      call.responder.reject("Not now.");
      return false;
    } else {
      return false;
    }
    return true;
  };
  Json results;
  int reports = 0;
  on_report = [&](const std::string&, const Json& args) {
    if (args.contains("booted")) {
      eval("main", R"(kt.calls([
        ["echo", {"a": [1, "é", {"b": null}], "n": 1.5}],
        ["echo"],
        ["later", {}],
        ["bytes", {}],
        ["fails", {}],
        ["twice", {}],
        ["silent", {}],
        ["refused-then-false", {}],
        ["nope", {}],
        ["plugin:nope|x", {}]
      ]))");
    } else if (args.contains("results") && reports++ == 0) {
      results = args["results"];
      eval("main", R"(kt.together([["later", {}], ["echo", {"quick": true}], ["later", {}]]))");
    } else if (args.contains("results")) {
      EXPECT_EQ(
          args["results"],
          Json::parse(R"([{"ok":{"late":true}},{"ok":{"quick":true}},{"ok":{"late":true}}])"));
      finish();
    }
  };
  int code = run([&] { ASSERT_TRUE(app->create_window(page_window("main"), false).ok()); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(results.size(), 10u) << results.dump();
  EXPECT_EQ(results[0], Json::parse(R"({"ok": {"a": [1, "é", {"b": null}], "n": 1.5}})"));
  EXPECT_EQ(results[1], Json::parse(R"({"ok": {}})"));
  EXPECT_EQ(results[2], Json::parse(R"({"ok": {"late": true}})"));
  EXPECT_EQ(results[3], Json::parse(R"({"bytes": [0, 1, 2, 255]})"));
  EXPECT_EQ(results[4], Json::parse(R"({"err": "That didn't work.", "type": "string"})"));
  EXPECT_EQ(results[5], Json::parse(R"({"ok": 1})"));
  EXPECT_EQ(results[6]["err"], "Kelo couldn't finish that. Please try again.");
  EXPECT_EQ(results[7]["err"], "Not now.");
  EXPECT_EQ(results[8]["err"], "Command nope not found");
  EXPECT_EQ(results[9]["err"], "Command plugin:nope|x not allowed by ACL");
  EXPECT_EQ(callers.front(), "echo@main");
}

TEST_F(DesktopApp, AnAnswerAfterItsWindowIsGoneIsDropped) {
  std::optional<Responder> held;
  std::thread late;
  handler = [&](Invocation& call) {
    if (call.name != "hold") return false;
    held = call.responder;
    // The window goes while its page still waits; the answer comes afterwards from a worker.
    EXPECT_TRUE(app->destroy_window("main").ok());
    EXPECT_FALSE(app->emit_to("main", "tick", 1).ok());
    late = std::thread([this, responder = *held] {
      std::this_thread::sleep_for(50ms);
      responder.resolve(Json{{"too", "late"}});
      app->run_on_main([this] { when([] { return true; }, [this] { finish(); }); });
    });
    return true;
  };
  on_report = [&](const std::string&, const Json& args) {
    if (args.contains("booted")) eval("main", R"(kt.calls([["hold", {}]]))");
  };
  int code = run([&] { ASSERT_TRUE(app->create_window(page_window("main"), false).ok()); });
  if (late.joinable()) late.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->answered());
}

TEST_F(DesktopApp, EventsReachThePageInOrder) {
  constexpr int kTicks = 300;
  Json received;
  std::thread emitter;
  on_report = [&](const std::string& window, const Json& args) {
    if (window != "main") return;
    if (args.contains("booted")) {
      eval("main", R"(kt.listen(["tick", "done", "other"]))");
    } else if (args.contains("listening")) {
      EXPECT_TRUE(args["listening"]["tick"].is_number_unsigned());
      eval("main", R"(kt.unlisten("other"))");
    } else if (args.contains("unlistened")) {
      EXPECT_FALSE(app->emit_to("nowhere", "tick", 1).ok());
      EXPECT_FALSE(app->emit("not a name!", 1).ok());
      emitter = std::thread([&] {
        for (int i = 0; i < kTicks; ++i) {
          ASSERT_TRUE(app->emit("tick", Json{{"n", i}, {"text", "</script>\"'\u2028"}}).ok());
          if (i % 50 == 0) {
            ASSERT_TRUE(app->emit_to("overlay", "tick", Json{{"n", -1}}).ok());
            ASSERT_TRUE(app->emit("other", i).ok());
          }
        }
        ASSERT_TRUE(app->emit_to("main", "done", nullptr).ok());
      });
    } else if (args.contains("received")) {
      received = args["received"];
      finish();
    }
  };
  int code = run([&] {
    ASSERT_TRUE(app->create_window(page_window("main"), false).ok());
    ASSERT_TRUE(app->create_window(page_window("overlay", "#overlay"), false).ok());
  });
  if (emitter.joinable()) emitter.join();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kTicks + 1))
      << received.dump().substr(0, 400);
  for (int i = 0; i < kTicks; ++i) {
    ASSERT_EQ(received[i][0], "tick");
    ASSERT_EQ(received[i][1]["n"], i) << "out of order at " << i;
    ASSERT_EQ(received[i][1]["text"], "</script>\"'\u2028");
    ASSERT_EQ(received[i][2], "number");
  }
  EXPECT_EQ(received[kTicks], Json::parse(R"(["done", null, "number"])"));
}

TEST_F(DesktopApp, ANewDocumentStartsWithoutTheOldSubscriptions) {
  // Callback ids start again at 1 in a reloaded page: an old subscription left in place would
  // hand "tick" to whatever the new page registered first.
  int boots = 0;
  Json received;
  on_report = [&](const std::string&, const Json& args) {
    if (args.contains("booted")) {
      eval("main", ++boots == 1 ? R"(kt.listen(["tick"]))" : R"(kt.listen(["done"]))");
    } else if (args.contains("listening") && boots == 1) {
      webkit_web_view_reload(app->web_view("main"));
    } else if (args.contains("listening")) {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->emit("tick", i).ok());
      ASSERT_TRUE(app->emit("done", "end").ok());
    } else if (args.contains("received")) {
      received = args["received"];
      finish();
    }
  };
  int code = run([&] { ASSERT_TRUE(app->create_window(page_window("main"), false).ok()); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(received, Json::parse(R"([["done", "end", "number"]])"));
}

TEST_F(DesktopApp, BuiltinCommandsFollowTheWindowsPermissions) {
  const char* calls = R"(kt.calls([
    ["plugin:event|listen", {"event": "tick", "target": {"kind": "Any"}, "handler": 7}],
    ["plugin:window|close", {}],
    ["plugin:window|set_size", {}],
    ["plugin:updater|check", {}],
    ["plugin:window|show", {}],
    ["plugin:event|listen", {"event": "bad name", "handler": 7}],
    ["plugin:event|listen", {"event": "tick"}],
    ["plugin:event|unlisten", {"event": "tick", "eventId": 12345}]
  ]))";
  std::map<std::string, Json> by_window;
  on_report = [&](const std::string& window, const Json& args) {
    if (args.contains("booted")) eval(window, calls);
    if (args.contains("results")) by_window[window] = args["results"];
    if (by_window.size() == 2) finish();
  };
  int code = run([&] {
    ASSERT_TRUE(app->create_window(page_window("overlay", "#overlay"), false).ok());
    ASSERT_TRUE(app->create_window(page_window("stranger"), false).ok());
  });
  EXPECT_EQ(code, 0);
  const Json& overlay = by_window["overlay"];
  ASSERT_EQ(overlay.size(), 8u);
  EXPECT_TRUE(overlay[0]["ok"].is_number_unsigned()) << overlay[0];
  EXPECT_EQ(overlay[1]["err"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(overlay[2]["err"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(overlay[3]["err"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(overlay[4]["err"], "Command plugin:window|show not found");
  EXPECT_EQ(overlay[5]["err"],
            "invalid args `event` for command `listen`: Event name must include only alphanumeric "
            "characters, `-`, `/`, `:` and `_`.");
  EXPECT_EQ(
      overlay[6]["err"],
      "invalid args `handler` for command `listen`: command listen missing required key handler");
  EXPECT_EQ(overlay[7], Json::parse(R"({"ok": null})"));
  // A window outside the three may call no built-in command at all.
  const Json& stranger = by_window["stranger"];
  ASSERT_EQ(stranger.size(), 8u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(stranger[i].contains("err")) << stranger[i];
    EXPECT_NE(stranger[i]["err"].get<std::string>().find("not allowed by ACL"), std::string::npos);
  }
}

// A small HTTP server on 127.0.0.1 that counts its requests.
class LocalServer {
 public:
  explicit LocalServer(std::string page) {
    server_.Get("/", [this, page](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(page, "text/html");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::atomic<int> hits{0};
  int port = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
};

TEST_F(DesktopApp, RefusesEveryCallFromAnotherOrigin) {
  // The page of another origin talks to the channel directly: the bridge script is not given to
  // it, and the native side refuses it whatever it calls.
  LocalServer server(R"(<!doctype html><html><head><title>foreign</title><script>
    const ch = window.webkit.messageHandlers.kelo;
    const ask = (cmd, args) => ch.postMessage(JSON.stringify({cmd, args}));
    Promise.all([ask('session', {}), ask('plugin:event|listen', {event: 'tick', handler: 1}), ask('report', {})])
      .then((answers) => { document.title = 'done:' + JSON.stringify({bridge: typeof window.__keloBridge, answers}); },
            (e) => { document.title = 'done:' + JSON.stringify({error: String(e)}); });
    </script></head><body>foreign</body></html>)");
  options.navigation_guard = false;  // let the window reach the foreign page at all
  std::vector<std::string> handled;
  handler = [&](Invocation& call) {
    handled.push_back(call.name);
    call.responder.resolve(nullptr);
    return true;
  };
  std::string title;
  TitleWatch watch{&title, nullptr};
  int booted = 0;
  on_report = [&](const std::string&, const Json& args) {
    if (args.contains("booted") && booted++ == 0) {
      WebKitWebView* view = app->web_view("main");
      watch.app = app.get();
      g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &watch);
      webkit_web_view_load_uri(view, server.url().c_str());
    }
  };
  int code = run([&] { ASSERT_TRUE(app->create_window(page_window("main"), false).ok()); });
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(title.empty());
  Json result = Json::parse(title);
  EXPECT_EQ(result["bridge"], "undefined");
  ASSERT_EQ(result["answers"].size(), 3u) << title;
  EXPECT_EQ(Json::parse(result["answers"][0].get<std::string>())["err"],
            "Command session not allowed by ACL");
  EXPECT_EQ(Json::parse(result["answers"][1].get<std::string>())["err"],
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(Json::parse(result["answers"][2].get<std::string>())["err"],
            "Command report not allowed by ACL");
  EXPECT_TRUE(handled.empty());
}

// A frame that reaches the channel itself, even while the window shows our own page, cannot
// prove that its call comes from the bridge script: it is refused like another origin.
TEST_F(DesktopApp, ACallWithoutTheBridgesSecretIsRefused) {
  std::vector<std::string> handled;
  handler = [&](Invocation& call) {
    handled.push_back(call.name);
    call.responder.resolve(nullptr);
    return true;
  };
  Json answers;
  on_report = [&](const std::string&, const Json& args) {
    if (args.contains("booted")) {
      eval("main", R"((async () => {
        const ch = window.webkit.messageHandlers.kelo;
        const raw = (message) => ch.postMessage(JSON.stringify(message)).then((r) => JSON.parse(r));
        const answers = [
          await raw({cmd: 'echo', args: {}}),
          await raw({cmd: 'echo', args: {}, secret: 'guess'}),
          await raw({cmd: 'plugin:event|listen', args: {event: 'tick', handler: 1}, secret: ''}),
        ];
        await window.__keloBridge.invoke('report', {answers});
      })())");
    } else if (args.contains("answers")) {
      answers = args["answers"];
      finish();
    }
  };
  int code = run([&] { ASSERT_TRUE(app->create_window(page_window("main"), false).ok()); });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(answers.size(), 3u) << answers.dump();
  EXPECT_EQ(answers[0]["err"], "Command echo not allowed by ACL");
  EXPECT_EQ(answers[1]["err"], "Command echo not allowed by ACL");
  EXPECT_EQ(answers[2]["err"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_TRUE(handled.empty()) << "no refused call reached the commands";
}

TEST_F(DesktopApp, NavigationAwayIsRefusedAndLinksGoToTheBrowser) {
  LocalServer server("<!doctype html><title>elsewhere</title>");
  std::string stayed;
  on_report = [&](const std::string&, const Json& args) {
    if (args.contains("booted")) eval("main", "kt.leave(" + Json(server.url()).dump() + ")");
    if (args.contains("stayed")) {
      stayed = args["stayed"];
      when(
          [&] {
            std::lock_guard lock(mutex);
            return opened.size() >= 2;
          },
          [&] { finish(); });
    }
  };
  int code = run([&] { ASSERT_TRUE(app->create_window(page_window("main"), false).ok()); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(stayed, "kelo://app/index.html");
  EXPECT_EQ(server.hits.load(), 0) << "the window reached the other origin";
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://example.invalid/blank",
                                              "https://example.invalid/page"}));
}

TEST_F(DesktopApp, TrayMenuFromADescription) {
  std::vector<std::string> chosen;
  int code = run([&] {
    TrayDescription tray;
    tray.tooltip = "Kelo";
    tray.menu = {TrayItem::item("open", "Open Kelo"),
                 TrayItem::item("meeting", "Take meeting notes", "CommandOrControl+Shift+M"),
                 TrayItem::separator(),
                 TrayItem::check("mode_push", "Voice: push-to-talk", true),
                 TrayItem::check("mode_wake", "Voice: \u201cHey Kelo\u201d", false),
                 TrayItem::separator(),
                 TrayItem::item("quit", "Quit Kelo")};
    tray.secondary_activate_item = "open";
    tray.on_select = [&](std::string_view id) { chosen.emplace_back(id); };
    ASSERT_TRUE(app->create_tray(tray).ok());
    EXPECT_TRUE(app->has_tray());
    EXPECT_FALSE(app->create_tray(tray).ok()) << "a second tray icon";

    GList* children = gtk_container_get_children(GTK_CONTAINER(app->tray_menu()));
    std::vector<std::string> labels;
    for (GList* l = children; l; l = l->next) {
      const char* label = GTK_IS_SEPARATOR_MENU_ITEM(l->data)
                              ? "-"
                              : gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
      labels.emplace_back(label ? label : "");
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Kelo", "Take meeting notes", "-",
                                                "Voice: push-to-talk",
                                                "Voice: \u201cHey Kelo\u201d", "-", "Quit Kelo"}));
    auto item = [&](int i) { return GTK_MENU_ITEM(g_list_nth_data(children, i)); };
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item(3))));

    gtk_menu_item_activate(item(1));
    gtk_menu_item_activate(item(4));                                   // the user ticks a mode
    ASSERT_TRUE(app->set_tray_item_checked("mode_push", false).ok());  // the program's own change
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item(3))));
    ASSERT_TRUE(app->set_tray_item_text("meeting", "Stop meeting notes").ok());
    EXPECT_STREQ(gtk_menu_item_get_label(item(1)), "Stop meeting notes");
    EXPECT_FALSE(app->set_tray_item_text("nothing", "x").ok());
    EXPECT_FALSE(app->set_tray_item_checked("open", true).ok()) << "not a check item";
    EXPECT_EQ(chosen, (std::vector<std::string>{"meeting", "mode_wake"}));
    g_list_free(children);

    // Icons are files: the default one was written into the data folder, and another can be set.
    auto data = app->data_dir();
    ASSERT_TRUE(data.has_value());
    std::vector<std::filesystem::path> icons;
    for (const auto& entry : std::filesystem::directory_iterator(*data / "tray"))
      if (entry.path().filename().string().starts_with("kelo-")) icons.push_back(entry.path());
    ASSERT_EQ(icons.size(), 1u);
    g_autoptr(GdkPixbuf) png = gdk_pixbuf_new_from_file(icons[0].c_str(), nullptr);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(png), config::app_config().default_icon.width);
    EXPECT_TRUE(app->set_tray_icon(icons[0]).ok());
    EXPECT_TRUE(app->set_tray_tooltip("Kelo \u00b7 Listening").ok());
    finish();
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DesktopApp, GlobalShortcutFiresOnTheKeyPress) {
  // Shift on a letter is the case that differs: the key then makes another symbol ("M").
  std::atomic<int> talk{0};
  std::atomic<int> meeting{0};
  int code = run([&] {
    ASSERT_TRUE(app->register_shortcut("CommandOrControl+Shift+Space", [&] { ++talk; }).ok());
    ASSERT_TRUE(app->register_shortcut("CommandOrControl+Shift+M", [&] { ++meeting; }).ok());
    EXPECT_TRUE(app->is_shortcut_registered("CommandOrControl+Shift+Space"));
    EXPECT_FALSE(app->register_shortcut("CommandOrControl+Shift+Space", [] {}).ok());
    EXPECT_FALSE(app->register_shortcut("Shift+Ctrl+Space", [] {}).ok())
        << "the same keys, spelled otherwise";
    auto invalid = app->register_shortcut("Ctrl+Banana", [] {});
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().sentence, "unknown key `Banana`");
    // Real key presses on the X server, repeated every 2 s: while other suites' windows come and
    // go on the same display, one press can be lost to them.
    struct Presser {
      int sent = 0;
      static gboolean press(gpointer data) {
        auto* self = static_cast<Presser*>(data);
        const char* argv[] = {"xdotool",          "key",          "--clearmodifiers",
                              "ctrl+shift+space", "ctrl+shift+m", nullptr};
        GError* error = nullptr;
        if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                          nullptr, nullptr, nullptr, nullptr, &error)) {
          ADD_FAILURE() << "xdotool: " << (error ? error->message : "");
          if (error) g_error_free(error);
          return G_SOURCE_REMOVE;
        }
        ++self->sent;
        return G_SOURCE_CONTINUE;
      }
    };
    auto* presser = new Presser;
    Presser::press(presser);
    guint repeat =
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 2, &Presser::press, presser,
                                   [](gpointer data) { delete static_cast<Presser*>(data); });
    when([&] { return talk.load() > 0 && meeting.load() > 0; },
         [&, repeat, presser] {
           EXPECT_LE(talk.load(), presser->sent) << "one press, one call";
           EXPECT_LE(meeting.load(), presser->sent) << "one press, one call";
           g_source_remove(repeat);
           EXPECT_TRUE(app->unregister_shortcut("CommandOrControl+Shift+Space").ok());
           EXPECT_TRUE(app->unregister_shortcut("CommandOrControl+Shift+M").ok());
           EXPECT_FALSE(app->is_shortcut_registered("CommandOrControl+Shift+Space"));
           EXPECT_FALSE(app->unregister_shortcut("CommandOrControl+Shift+Space").ok());
           finish();
         });
  });
  EXPECT_EQ(code, 0);
}

// The screen as the X server shows it (the windows on top included), taken by a screenshot tool
// as a person's would be.
struct Screenshot {
  Screenshot() {
    testing::TempDir dir;
    const std::string file = (dir / "screen.png").string();
    const std::string command = "import -window root -depth 8 " + file;
    if (g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, nullptr))
      image = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  }
  ~Screenshot() {
    if (image) g_object_unref(image);
  }
  Screenshot(const Screenshot&) = delete;
  Screenshot& operator=(const Screenshot&) = delete;
  // 0xRRGGBB, or 0xffffffff where there is no such pixel.
  std::uint32_t at(int x, int y) const {
    if (!image || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(image) ||
        y >= gdk_pixbuf_get_height(image))
      return 0xffffffff;
    const guchar* p = gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                      x * gdk_pixbuf_get_n_channels(image);
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
  GdkPixbuf* image = nullptr;
};

// Each window is in the page's dark colour before its page has drawn a thing (no light grey
// first frame), and GTK's own dialogs are dark too. Without a compositing manager (Xvfb has
// none) the overlay is an opaque card with round corners in the page's colour, not a black
// square, in its place and size.
TEST_F(DesktopApp, WindowsAreInThePagesColourFromTheFirstFrame) {
  constexpr std::uint32_t kStone = 0x101114;
  const config::WindowDef overlay = *config::app_config().window("overlay");
  int code = run([&] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    for (const auto& def : config::app_config().windows) {
      ASSERT_TRUE(app->create_window(def, false).ok());
      SCOPED_TRACE(def.label);
      GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(app->window(def.label)));
      GdkRGBA* painted = nullptr;
      gtk_style_context_get(style, GTK_STATE_FLAG_NORMAL, "background-color", &painted, nullptr);
      ASSERT_NE(painted, nullptr);
      g_autofree char* text = gdk_rgba_to_string(painted);
      EXPECT_STREQ(text, "rgb(16,17,20)");
      gdk_rgba_free(painted);
      GdkRGBA under{};
      webkit_web_view_get_background_color(app->web_view(def.label), &under);
      EXPECT_EQ(under.alpha, 1.0);
      EXPECT_NEAR(under.blue, 0x14 / 255.0, 1e-6);
    }
    // No compositing manager here: the overlay is opaque in the page's colour, with its corners
    // cut round, in its place and size.
    GtkWidget* shown = GTK_WIDGET(app->window("overlay"));
    EXPECT_FALSE(gtk_widget_get_app_paintable(shown));
    ASSERT_TRUE(app->move_window("overlay", 200, 300).ok());
    ASSERT_TRUE(app->show_window("overlay").ok());
    const int w = overlay.width, h = overlay.height;
    when(
        [=, this] {
          return gtk_widget_get_mapped(shown) &&
                 !webkit_web_view_is_loading(app->web_view("overlay")) &&
                 Screenshot().at(200 + w / 2, 300 + h - 2) == kStone;
        },
        [=, this] {
          auto size = app->window_outer_size("overlay");
          ASSERT_TRUE(size.ok());
          EXPECT_EQ(size->width, w);
          EXPECT_EQ(size->height, h);
          const Screenshot shot;
          EXPECT_EQ(shot.at(200 + 1, 300 + h / 2), kStone) << "the card's edge";
          EXPECT_NE(shot.at(200, 300), kStone) << "a corner cut away";
          EXPECT_NE(shot.at(200 + w - 1, 300 + h - 1), kStone) << "a corner cut away";
          finish();
        });
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DesktopApp, AsksYesOrNoWithoutBlockingTheMainThread) {
  std::vector<Result<bool>> answers;
  std::thread asker;
  int code = run([&] {
    auto on_main = app->ask("Record?", "Did everyone agree?", "Yes", "No");
    ASSERT_FALSE(on_main.ok());
    asker = std::thread([&] {
      answers.push_back(app->ask("Record this meeting?", "Did everyone agree?", "Start", "Cancel"));
      answers.push_back(app->ask("Record this meeting?", "Did everyone agree?", "Start", "Cancel"));
    });
    auto find_dialog = [](GtkWidget* except = nullptr) -> GtkWidget* {
      GtkWidget* found = nullptr;
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
            l->data != except)
          found = GTK_WIDGET(l->data);
      }
      g_list_free(tops);
      return found;
    };
    auto* got = &answers;  // captured by value below, so every callback sees the one list
    when([=] { return find_dialog() != nullptr; },
         [=, this] {
           GtkWidget* dialog = find_dialog();
           GtkWidget* yes =
               gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
           ASSERT_NE(yes, nullptr);
           EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(yes)), "Start");
           gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
           when([=] { return got->size() == 1 && find_dialog(dialog) != nullptr; },
                [=, this] {
                  // Closing the dialog (its window's close button) is a no.
                  gtk_dialog_response(GTK_DIALOG(find_dialog(dialog)), GTK_RESPONSE_DELETE_EVENT);
                  when([=] { return got->size() == 2; }, [this] { finish(); });
                });
         });
  });
  if (asker.joinable()) asker.join();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].ok());
  EXPECT_TRUE(*answers[0]);
  ASSERT_TRUE(answers[1].ok());
  EXPECT_FALSE(*answers[1]);
}

TEST_F(DesktopApp, DesktopServices) {
  int code = run([&] {
    // No notification service runs in the test session: a prompt failure, not a wait, for a
    // caller off the main thread (where notifications come from).
    auto notified =
        std::async(std::launch::async, [&] { return app->notify("Kelo", "Task finished"); }).get();
    ASSERT_FALSE(notified.ok());
    EXPECT_EQ(notified.error().sentence, "No notification service is running.");

    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "kelo://app/index.html",
                            "not a url", "https://"}) {
      SCOPED_TRACE(bad);
      EXPECT_FALSE(app->open_url(bad).ok());
    }
    EXPECT_TRUE(app->open_url("https://example.invalid/a?b=c").ok());
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/a?b=c"}));

    auto data = app->data_dir();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, std::filesystem::path(g_get_user_data_dir()) / "com.voruvudezivev.kelo");
    auto logs = app->log_dir();
    ASSERT_TRUE(logs.has_value());
    EXPECT_EQ(*logs, std::filesystem::path(g_get_user_state_dir()) / "com.voruvudezivev.kelo");
    EXPECT_EQ(&app->keyring(), &keyring);
    EXPECT_EQ(app->args(), (std::vector<std::string>{"desktop-test"}));

    // Launch at login names this program.
    ASSERT_TRUE(app->set_autostart(true).ok());
    EXPECT_TRUE(*app->autostart_enabled());
    auto file =
        std::filesystem::path(g_get_user_config_dir()) / "autostart/com.voruvudezivev.kelo.desktop";
    EXPECT_NE(testing::read_file(file).find("--hidden"), std::string::npos);
    ASSERT_TRUE(app->set_autostart(false).ok());
    EXPECT_FALSE(*app->autostart_enabled());
    finish();
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DesktopApp, AWindowIconFromImageBytesAndBackToTheDefault) {
  int code = run([&] {
    ASSERT_TRUE(app->create_window(page_window("main"), false).ok());
    GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 24, 24);
    gdk_pixbuf_fill(square, 0x3366ccff);
    gchar* png = nullptr;
    gsize png_size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(square, &png, &png_size, "png", nullptr, nullptr));
    g_object_unref(square);
    std::string bytes(png, png_size);
    g_free(png);

    ASSERT_TRUE(app->set_window_icon("main", bytes).ok());
    GdkPixbuf* icon = gtk_window_get_icon(app->window("main"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 24);

    // Bytes that are no image leave the icon as it was.
    EXPECT_FALSE(app->set_window_icon("main", std::string("not an image")).ok());
    EXPECT_EQ(gtk_window_get_icon(app->window("main")), icon);

    ASSERT_TRUE(app->set_window_icon("main", std::nullopt).ok());
    EXPECT_EQ(gtk_window_get_icon(app->window("main")), nullptr) << "the default icon serves";
    EXPECT_FALSE(app->set_window_icon("nowhere", bytes).ok());
    finish();
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DesktopApp, ASetUpFailureEndsTheApplication) {
  app = std::make_unique<GtkApp>(config::app_config(), keyring, options);
  app->on_ready([]() -> Status { return fail("no data folder"); });
  std::string name = "desktop-test";
  char* argv[] = {name.data(), nullptr};
  ::testing::internal::CaptureStderr();
  int code = app->run(1, argv);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Failed to setup app: no data folder"), std::string::npos) << err;
}

// A quit signal in the middle of start-up is seen by its next step: no further web view is built,
// and the run ends as a quit (status 0), not as a failed set-up, once the loop turns.
TEST_F(DesktopApp, AQuitSignalDuringSetUpStopsItAtTheNextWindow) {
  app = std::make_unique<GtkApp>(config::app_config(), keyring, options);
  Status second = ok_status();
  app->on_ready([&]() -> Status {
    if (auto first = app->create_window(page_window("main"), false); !first) return first;
    ::raise(SIGTERM);
    second = app->create_window(page_window("other"), false);
    return second;
  });
  std::string name = "desktop-test";
  char* argv[] = {name.data(), nullptr};
  ::testing::internal::CaptureStderr();
  int code = app->run(1, argv);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().sentence, "Kelo is quitting.");
  EXPECT_EQ(err.find("Failed to setup app"), std::string::npos) << err;
}

// What quitting leaves behind is LeakSanitizer's to judge only if every object of ours is gone:
// the windows, their web views (one of them sharing the first one's web process) and the tray
// menu are all finalized by the time run() returns.
TEST_F(DesktopApp, QuittingReleasesEveryWindowViewAndMenu) {
  std::set<std::string> alive;
  auto watch = [&alive](GObject* object, std::string name) {
    ASSERT_NE(object, nullptr) << name;
    alive.insert(name);
    struct Watch {
      std::set<std::string>* alive;
      std::string name;
    };
    g_object_weak_ref(
        object,
        +[](gpointer data, GObject*) {
          auto* w = static_cast<Watch*>(data);
          w->alive->erase(w->name);
          delete w;
        },
        new Watch{&alive, std::move(name)});
  };
  std::set<std::string> loaded;
  int code = run([&] {
    app->on_page_loaded([&](std::string_view label) { loaded.emplace(label); });
    ASSERT_TRUE(app->create_window(page_window("one"), true).ok());
    ASSERT_TRUE(app->create_window(page_window("two"), false).ok());
    TrayDescription tray;
    tray.menu = {TrayItem::item("open", "Open Kelo"), TrayItem::check("check", "Check", true)};
    ASSERT_TRUE(app->create_tray(tray).ok());
    when([&] { return loaded.size() == 2; },
         [&] {
           for (const char* label : {"one", "two"}) {
             watch(G_OBJECT(app->window(label)), fmt::format("window {}", label));
             watch(G_OBJECT(app->web_view(label)), fmt::format("view {}", label));
           }
           watch(G_OBJECT(app->tray_menu()), "tray menu");
           finish();
         });
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(alive.empty()) << fmt::format("still alive: {}", fmt::join(alive, ", "));
}

}  // namespace
}  // namespace kelo::platform::gtk
