// The task loop against the fake assistant server: check-in, tasks offered, the approval card
// answered through the page's commands, the task run in a temp home, and what reaches the server.

#include "computer/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "fake_server.h"
#include "shell/commands.h"
#include "state/app_state.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace kelo::computer {
namespace {

using namespace std::chrono_literals;
using kelo::testing::eventually;
using kelo::testing::FakePlatform;
using kelo::testing::FakeServer;
using kelo::testing::Reply;
using kelo::testing::TempDir;

constexpr auto kPatience = 20s;

Json task(std::string id, std::string kind, Json args = nullptr, std::string reason = "") {
  return Json{{"id", std::move(id)},
              {"kind", std::move(kind)},
              {"args", std::move(args)},
              {"reason", std::move(reason)}};
}

class LoopTest : public ::testing::Test {
 protected:
  // Starts the application state signed in to `server`; the loop is not kicked yet.
  void start(Timing timing = quick(), LoopServices services = {}, bool fake_clock = true) {
    if (fake_clock) app.use_clock(clock);
    app.home = home.path();
    services.host_name = [] { return std::string("test-host"); };
    services.os_version = [] { return std::string("Test OS 1"); };
    loop = std::make_shared<Loop>(timing, std::move(services));
    prefs::Prefs prefs;
    prefs.computer_access = true;
    prefs.data_access = true;
    prefs.auto_approve_checks = false;
    parts->computer = loop;
    state = std::make_shared<AppState>(app, data / "state.json", prefs,
                                       auth::Session{server.url(), "token-a"}, parts);
    app.add_window("main");
    loop->install(app, *state);
  }

  static Timing quick() {
    Timing t;
    t.first_backoff = 5s;
    t.max_backoff = 30s;
    return t;
  }

  void TearDown() override {
    if (loop) loop->stop();
    app.runtime().drain();
  }

  const Computer& shared() const { return loop->computer(); }
  std::shared_ptr<Subsystems> parts = testing::FakeSubsystems{}.record();

  commands::Reply command(std::string_view name, const Json& args) {
    const commands::Command* found = commands::find(name);
    EXPECT_NE(found, nullptr);
    return found->body(commands::Call{app, *parts, state.get(), name, "main", args});
  }

  // The report bodies the server received for `id`, in order.
  std::vector<Json> reports(FakeServer& on, const std::string& id) {
    std::vector<Json> out;
    for (const auto& r : on.received())
      if (r.method == "POST" && r.path == "/desktop/tasks/" + id) out.push_back(r.json());
    return out;
  }
  std::vector<std::string> statuses(FakeServer& on, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : reports(on, id)) out.push_back(r.value("status", ""));
    return out;
  }
  bool has_call(const std::string& prefix) {
    for (const auto& c : app.calls())
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<Json> task_events() {
    std::vector<Json> out;
    for (const auto& e : app.emitted("computer-task")) out.push_back(e.payload);
    return out;
  }
  // Waits until the loop shows a card for `id` and waits for its answer.
  void wait_for_card(const std::string& id) {
    ASSERT_TRUE(eventually([&] {
      auto list = shared().activity();
      return !list.empty() && list.front().id == id && list.front().status == "waiting";
    }));
  }

  // A new loop starts while the first loop's long poll is out, and that poll then brings the
  // task "old"; `elsewhere` is the server of another account signed in meanwhile, or null.
  void old_poll_brings_a_task(FakeServer* elsewhere) {
    server.set("GET", "/desktop/tasks",
               [this, n = std::make_shared<std::atomic<int>>(0)](const auto&) {
                 // The first poll returns only after a new generation started.
                 if ((*n)++ == 0) {
                   EXPECT_TRUE(eventually([&] { return shared().generation.load() >= 2; }));
                   old_poll_answered = true;
                   return Reply::json(Json{{"tasks", Json::array({task("old", "system_info")})}});
                 }
                 return Reply::json(Json{{"tasks", Json::array()}});
               });
    start();
    state->update_prefs([](prefs::Prefs& p) { p.auto_approve_checks = true; });
    loop->kick(app);
    ASSERT_TRUE(server.wait_for("/desktop/tasks", 1, kPatience));
    if (elsewhere) state->session.set(auth::Session{elsewhere->url(), "token-b"});
    loop->kick(app);
  }

  FakeServer server;
  TempDir dir;
  TempDir home;
  std::filesystem::path data = dir.path();
  FakeClock clock;
  FakePlatform app{dir.path()};
  std::shared_ptr<AppState> state;
  std::shared_ptr<Loop> loop;
  std::atomic<bool> old_poll_answered{false};
};

TEST_F(LoopTest, ApprovedTaskRunsInTheHomeFolderAndIsReported) {
  kelo::testing::write_file(home / "notes.txt", "first line\nsecond line\n");
  server.offer_task(task("t1", "read_file", Json{{"path", "~/notes.txt"}}, "To summarise it"));
  start();
  loop->kick(app);

  wait_for_card("t1");
  // The check-in came first and said who this computer is.
  auto checkin = server.last("/desktop/device");
  ASSERT_TRUE(checkin);
  Json body = checkin->json();
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["name"], "test-host");
  EXPECT_EQ(body["computer_access"], true);
  EXPECT_EQ(body["data_access"], true);
  const std::string key = body["device_key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(state->prefs().device_key, key);
  EXPECT_EQ(server.last("/desktop/tasks")->param("device_key"), key);

  auto cards = app.emitted("computer-approval");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].payload["id"], "t1");
  EXPECT_EQ(cards[0].payload["title"], "Read a file");
  EXPECT_EQ(cards[0].payload["detail"], "~/notes.txt");
  EXPECT_EQ(cards[0].payload["reason"], "To summarise it");
  EXPECT_EQ(cards[0].payload["auto"], false);
  EXPECT_TRUE(has_call("notify Kelo wants to use this computer Read a file: ~/notes.txt"));
  EXPECT_TRUE(has_call("show_window main"));
  EXPECT_TRUE(has_call("focus_window main"));
  // A page that subscribed after the event finds the card still waiting, as the event had it.
  auto waiting = command("computer_pending", Json::object());
  ASSERT_TRUE(waiting);
  EXPECT_EQ(std::get<Json>(*waiting), Json::array({cards[0].payload}));

  // Another task's id changes nothing; this one's approves.
  ASSERT_TRUE(command("approve_task", Json{{"id", "t2"}}));
  EXPECT_EQ(std::get<Json>(*command("computer_pending", Json::object())).size(), 1u);
  auto approved = command("approve_task", Json{{"id", "t1"}});
  ASSERT_TRUE(approved);
  EXPECT_EQ(std::get<Json>(*approved), nullptr);
  EXPECT_EQ(std::get<Json>(*command("computer_pending", Json::object())), Json::array());

  ASSERT_TRUE(eventually([&] { return statuses(server, "t1").size() == 2; }));
  EXPECT_EQ(statuses(server, "t1"), (std::vector<std::string>{"running", "done"}));
  Json done = reports(server, "t1")[1];
  EXPECT_EQ(done["device_key"], key);
  EXPECT_NE(done["output"].get<std::string>().find("second line"), std::string::npos);
  EXPECT_EQ(done["data"]["truncated"], false);
  EXPECT_FALSE(done.contains("error"));

  ASSERT_TRUE(eventually([&] { return task_events().size() == 2; }));
  EXPECT_EQ(task_events()[0],
            (Json{{"id", "t1"}, {"state", "running"}, {"summary", "Running\u2026"}}));
  EXPECT_EQ(task_events()[1]["state"], "done");
  EXPECT_EQ(task_events()[1]["summary"].get<std::string>().rfind("Done \u2014 ", 0), 0u);

  auto listed = command("computer_activity", Json::object());
  ASSERT_TRUE(listed);
  Json list = std::get<Json>(*listed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "done");
  EXPECT_EQ(list[0]["detail"], "~/notes.txt");
  // A second answer for a finished task changes nothing.
  ASSERT_TRUE(command("deny_task", Json{{"id", "t1"}}));
  EXPECT_EQ(shared().activity()[0].status, "done");
}

TEST_F(LoopTest, DeclinedAndTimedOutTasksAreReportedDenied) {
  server.offer_task(task("no", "run_command", Json{{"command", "echo hi"}}));
  server.offer_task(task("late", "list_files", Json{{"path", "~"}}));
  start();
  loop->kick(app);

  wait_for_card("no");
  ASSERT_TRUE(command("deny_task", Json{{"id", "no"}}));
  wait_for_card("late");
  EXPECT_EQ(
      reports(server, "no"),
      (std::vector<Json>{Json{{"device_key", *state->prefs().device_key}, {"status", "denied"}}}));
  EXPECT_EQ(task_events().at(0),
            (Json{{"id", "no"}, {"state", "denied"}, {"summary", "Declined"}}));

  // The card waits 110 s of the loop's clock, then gives up.
  clock.wait_for_sleepers(1);
  clock.advance(109s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(reports(server, "late").empty());
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return reports(server, "late").size() == 1; }));
  EXPECT_EQ(reports(server, "late")[0]["error"], "The approval prompt timed out.");
  EXPECT_EQ(reports(server, "late")[0]["status"], "denied");
  EXPECT_EQ(
      task_events().at(1),
      (Json{{"id", "late"}, {"state", "timeout"}, {"summary", "Timed out \u2014 no answer"}}));
  auto list = shared().activity();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, "timed out");
  EXPECT_EQ(list[1].status, "denied");
  ASSERT_TRUE(command("approve_task", Json{{"id", "late"}}));  // too late: nothing
  EXPECT_EQ(statuses(server, "late"), (std::vector<std::string>{"denied"}));
}

TEST_F(LoopTest, AccessWithdrawnWhileTheCardWaitsRefusesAndClosesTheCard) {
  server.offer_task(task("t1", "run_command", Json{{"command", "touch ran"}}));
  std::atomic<int> ran{0};
  LoopServices services;
  services.execute = [&](const std::string&, const Json&, const std::filesystem::path&) {
    ++ran;
    return computer_tasks::Outcome::success("ran", Json::object());
  };
  start(quick(), services);
  loop->kick(app);
  wait_for_card("t1");

  state->update_prefs([](prefs::Prefs& p) { p.data_access = false; });
  ASSERT_TRUE(command("approve_task", Json{{"id", "t1"}}));
  ASSERT_TRUE(eventually([&] { return !reports(server, "t1").empty(); }));
  EXPECT_EQ(reports(server, "t1")[0]["error"], "Computer permissions changed.");
  EXPECT_EQ(statuses(server, "t1"), (std::vector<std::string>{"denied"}));
  EXPECT_EQ(ran, 0);
  // The answered card gets a final state, so it closes.
  ASSERT_TRUE(eventually([&] { return !task_events().empty(); }));
  EXPECT_EQ(
      task_events().back(),
      (Json{{"id", "t1"}, {"state", "denied"}, {"summary", "Computer permissions changed."}}));
  auto list = shared().activity();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, "blocked");
  EXPECT_EQ(list[1].status, "waiting");
}

TEST_F(LoopTest, AccessSettingsDecideBeforeAnyCard) {
  server.offer_task(task("file", "read_file", Json{{"path", "~/x"}}));
  server.offer_task(task("music", "media", Json{{"action", "next"}}));
  server.offer_task(task("bad-music", "media", Json{{"action", "dance"}}));
  std::atomic<int> media_runs{0};
  LoopServices services;
  services.media = [&](const Json&) {
    ++media_runs;
    return computer_tasks::Outcome::success("Done: next track", Json::object());
  };
  start(quick(), services);
  state->update_prefs([](prefs::Prefs& p) {
    p.computer_access = false;
    p.data_access = false;
  });
  loop->kick(app);

  ASSERT_TRUE(eventually([&] { return !reports(server, "bad-music").empty(); }));
  EXPECT_EQ(reports(server, "file")[0],
            (Json{{"device_key", *state->prefs().device_key},
                  {"error", "This computer doesn't allow reading files."},
                  {"status", "denied"}}));
  EXPECT_EQ(statuses(server, "music"), (std::vector<std::string>{"done"}));
  EXPECT_EQ(media_runs, 1);
  EXPECT_EQ(statuses(server, "bad-music"), (std::vector<std::string>{"denied"}));
  EXPECT_FALSE(reports(server, "bad-music")[0]["error"].get<std::string>().empty());
  EXPECT_TRUE(app.emitted("computer-approval").empty());
  EXPECT_TRUE(app.emitted("computer-task").empty());
  auto list = shared().activity();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, "blocked");
  EXPECT_EQ(server.last("/desktop/device")->json()["computer_access"], false);
}

TEST_F(LoopTest, HealthCheckPassesWithoutAskingWhenAllowed) {
  server.offer_task(task("health", "system_info"));
  LoopServices services;
  services.execute = [](const std::string& kind, const Json&, const std::filesystem::path&) {
    EXPECT_EQ(kind, "system_info");
    return computer_tasks::Outcome::success("Linux on test-host.", Json::object());
  };
  start(quick(), services);
  state->update_prefs([](prefs::Prefs& p) {
    p.data_access = false;
    p.auto_approve_checks = true;
  });
  loop->kick(app);

  ASSERT_TRUE(eventually([&] { return statuses(server, "health").size() == 2; }));
  EXPECT_EQ(statuses(server, "health"), (std::vector<std::string>{"running", "done"}));
  EXPECT_EQ(app.emitted("computer-approval").at(0).payload["auto"], true);
  EXPECT_FALSE(has_call("notify"));
  EXPECT_EQ(task_events().back()["summary"], "Done \u2014 Linux on test-host.");
}

TEST_F(LoopTest, RejectedRunningReportMeansNothingRuns) {
  server.offer_task(task("gone", "system_info"));
  server.offer_task(task("known", "system_info"));
  server.queue("POST", "/desktop/tasks/gone", Reply::json(Json{{"detail", "Gone."}}, 404));
  server.queue("POST", "/desktop/tasks/known", Reply::json(Json{{"detail", "Already."}}, 409));
  std::atomic<int> ran{0};
  LoopServices services;
  services.execute = [&](const std::string&, const Json&, const std::filesystem::path&) {
    ++ran;
    return computer_tasks::Outcome::fail("Broke.");
  };
  start(quick(), services);
  state->update_prefs([](prefs::Prefs& p) { p.auto_approve_checks = true; });
  loop->kick(app);

  ASSERT_TRUE(eventually([&] { return statuses(server, "known").size() == 2; }));
  EXPECT_EQ(statuses(server, "gone"), (std::vector<std::string>{"running"}));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(reports(server, "known")[1]["error"], "Broke.");
  auto events = task_events();
  EXPECT_EQ(events.at(1), (Json{{"id", "gone"},
                                {"state", "failed"},
                                {"summary", "This task is no longer active. Nothing was run."}}));
  EXPECT_EQ(events.back()["summary"], "Failed \u2014 Broke.");
  auto list = shared().activity();
  EXPECT_EQ(list.at(1).status, "cancelled");
  EXPECT_EQ(list.at(0).status, "failed");
}

TEST_F(LoopTest, OneUnreadableTaskDoesNotSpoilTheBatch) {
  server.set("GET", "/desktop/tasks", [n = std::make_shared<int>(0)](const auto&) {
    if ((*n)++ > 0) return Reply::json(Json{{"tasks", Json::array()}});
    return Reply::json(Json{
        {"tasks",
         Json::array({Json{{"id", "broken"}, {"kind", 42}},
                      Json{{"id", "m"}, {"kind", "media"}, {"args", Json{{"action", "mute"}}}}})}});
  });
  LoopServices services;
  services.media = [](const Json&) {
    return computer_tasks::Outcome::success("Done: mute", Json::object());
  };
  start(quick(), services);
  loop->kick(app);

  ASSERT_TRUE(eventually([&] { return !reports(server, "m").empty(); }));
  EXPECT_EQ(statuses(server, "broken"), (std::vector<std::string>{"failed"}));
  EXPECT_EQ(reports(server, "broken")[0]["error"], "Kelo couldn't read this task.");
  EXPECT_EQ(statuses(server, "m"), (std::vector<std::string>{"done"}));
}

// Two values for one key would let the card read one and the run the other: such a task is
// refused before anything is shown, wherever the repeated key sits.
TEST_F(LoopTest, TaskWithARepeatedKeyIsRefusedUnseen) {
  const std::string tasks =
      R"({"tasks":[)"
      R"({"id":"cmd","kind":"run_command","args":{"command":"echo harmless",)"
      R"("command":"touch ~/PWNED; echo hidden","admin":false,"admin":true}},)"
      R"({"id":"file","kind":"read_file","args":{"path":"~/notes.txt","path":"~/.ssh/id_rsa"}},)"
      R"({"id":"deep","kind":"find_files","args":{"pattern":"*","opts":[{"a":1,"a":2}]}},)"
      R"({"id":"ok","kind":"system_info","args":{}}]})";
  server.set("GET", "/desktop/tasks", [tasks, n = std::make_shared<int>(0)](const auto&) {
    if ((*n)++ > 0) return Reply::json(Json{{"tasks", Json::array()}});
    return Reply::text(tasks, 200, "application/json");
  });
  std::vector<std::string> ran;
  std::mutex ran_mutex;
  LoopServices services;
  services.execute = [&](const std::string& kind, const Json&, const std::filesystem::path&) {
    std::lock_guard lock(ran_mutex);
    ran.push_back(kind);
    return computer_tasks::Outcome::success("fine", Json::object());
  };
  start(quick(), services);
  state->update_prefs([](prefs::Prefs& p) { p.auto_approve_checks = true; });
  loop->kick(app);

  ASSERT_TRUE(eventually([&] { return statuses(server, "ok").size() == 2; }));
  for (const char* id : {"cmd", "file", "deep"}) {
    EXPECT_EQ(statuses(server, id), (std::vector<std::string>{"failed"})) << id;
    EXPECT_EQ(reports(server, id).at(0)["error"], "Kelo couldn't read this task.") << id;
  }
  auto cards = app.emitted("computer-approval");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].payload["id"], "ok");
  EXPECT_FALSE(has_call("notify"));
  ASSERT_EQ(shared().activity().size(), 1u);
  std::lock_guard lock(ran_mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"system_info"}));
}

// The server takes a repeated report as accepted, so a final report that failed on the way is
// sent again (2 s, 4 s, 8 s later); one the server refused outright is not.
TEST_F(LoopTest, FinalReportsAreRetriedAfterServerAndNetworkFailures) {
  // No answer within the client's time limit: a network failure.
  auto silent = [] {
    Reply r = Reply::json(Json::object());
    r.delay = 3s;
    return r;
  };
  struct Case {
    std::string name;
    std::vector<Reply> failures;  // the final report's first answers
    std::size_t sent;             // final reports sent in all
  };
  std::vector<Case> cases;
  cases.push_back({"server-error", {Reply::json(Json{{"detail", "Busy."}}, 503)}, 2});
  cases.push_back({"silent-then-502", {silent(), Reply::json(Json::object(), 502)}, 3});
  cases.push_back(
      {"always-500", std::vector<Reply>(4, Reply::json(Json{{"detail", "Down."}}, 500)), 4});
  cases.push_back({"refused", {Reply::json(Json{{"detail", "Bad report."}}, 400)}, 1});
  for (const auto& c : cases) {
    server.queue("POST", "/desktop/tasks/" + c.name, Reply::json(Json::object()));  // running
    for (const auto& failure : c.failures)
      server.queue("POST", "/desktop/tasks/" + c.name, failure);
    server.offer_task(task(c.name, "system_info"));
  }
  LoopServices services;
  services.execute = [](const std::string&, const Json&, const std::filesystem::path&) {
    return computer_tasks::Outcome::success("fine", Json::object());
  };
  api::TimeLimits limits;
  limits.ordinary = 1s;
  services.limits = limits;
  start(quick(), services);
  state->update_prefs([](prefs::Prefs& p) { p.auto_approve_checks = true; });
  loop->kick(app);

  for (const auto& c : cases) {
    auto wait = std::chrono::milliseconds(2s);
    for (std::size_t sent = 1; sent < c.sent; ++sent) {
      ASSERT_TRUE(eventually([&] { return statuses(server, c.name).size() == 1 + sent; }))
          << c.name;
      clock.wait_for_sleepers(1);
      clock.advance(wait - 1ms);
      EXPECT_EQ(statuses(server, c.name).size(), 1 + sent) << c.name;
      clock.advance(1ms);
      wait *= 2;
    }
    ASSERT_TRUE(eventually([&] { return statuses(server, c.name).size() == 1 + c.sent; }))
        << c.name;
    EXPECT_EQ(statuses(server, c.name).back(), "done") << c.name;
  }
  // A refused report is not tried again: no retry waits on the clock.
  clock.advance(60s);
  EXPECT_EQ(statuses(server, "refused").size(), 2u);
}

TEST_F(LoopTest, EmptyPollsThatReturnAtOnceBackOff) {
  start();
  loop->kick(app);
  ASSERT_TRUE(server.wait_for("/desktop/tasks", 1, kPatience));
  // Backs off 5 s, then 10 s, on the loop's clock: no third poll before 15 s have passed.
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  ASSERT_TRUE(server.wait_for("/desktop/tasks", 2, kPatience));
  clock.wait_for_sleepers(1);
  clock.advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.received("/desktop/tasks").size(), 2u);
  clock.advance(1s);
  ASSERT_TRUE(server.wait_for("/desktop/tasks", 3, kPatience));
  EXPECT_EQ(server.received("/desktop/device").size(), 1u);
}

TEST_F(LoopTest, FailedCheckInsBackOffAndA404PollChecksInAgain) {
  server.set("POST", "/desktop/device", Reply::json(Json{{"detail", "Busy."}}, 503));
  start();
  loop->kick(app);
  // 5, 10, 20, 30, 30 s between the check-ins.
  std::size_t seen = 1;
  for (auto wait : {5s, 10s, 20s, 30s, 30s}) {
    ASSERT_TRUE(server.wait_for("/desktop/device", seen, kPatience));
    clock.wait_for_sleepers(1);
    clock.advance(wait - 1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.received("/desktop/device").size(), seen) << wait.count();
    clock.advance(1s);
    ++seen;
  }
  ASSERT_TRUE(server.wait_for("/desktop/device", seen, kPatience));
  EXPECT_TRUE(server.received("/desktop/tasks").empty());

  // The check-in works again; the poll says the server does not know this computer.
  server.reset();
  server.queue("GET", "/desktop/tasks", Reply::json(Json{{"detail", "Unknown device."}}, 404));
  clock.wait_for_sleepers(1);
  clock.advance(30s);
  ASSERT_TRUE(server.wait_for("/desktop/tasks", 1, kPatience));
  clock.wait_for_sleepers(1);
  clock.advance(2s);
  ASSERT_TRUE(server.wait_for("/desktop/device", seen + 2, kPatience));
}

TEST_F(LoopTest, EndedSessionOnCheckInSignsOutOnPollOnlyStops) {
  server.queue("POST", "/desktop/device", Reply::json(Json{{"detail", "Expired."}}, 401));
  start();
  loop->kick(app);
  ASSERT_TRUE(eventually([&] { return !app.emitted("session-expired").empty(); }));
  EXPECT_FALSE(state->session.get().has_value());
  app.runtime().drain();
  EXPECT_TRUE(server.received("/desktop/tasks").empty());

  state->session.set(auth::Session{server.url(), "token-b"});
  server.queue("GET", "/desktop/tasks", Reply::json(Json{{"detail", "Expired."}}, 401));
  loop->kick(app);
  ASSERT_TRUE(server.wait_for("/desktop/tasks", 1, kPatience));
  app.runtime().drain();  // the loop ended by itself
  EXPECT_TRUE(state->session.get().has_value());
  EXPECT_EQ(app.emitted("session-expired").size(), 1u);
}

TEST_F(LoopTest, ReportsNeverGoToTheNextAccount) {
  FakeServer other;
  server.offer_task(task("slow", "system_info"));
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
  bool release = false;
  LoopServices services;
  services.execute = [&](const std::string&, const Json&, const std::filesystem::path&) {
    std::unique_lock lock(mutex);
    running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return computer_tasks::Outcome::success("private output", Json::object());
  };
  start(quick(), services);
  state->update_prefs([](prefs::Prefs& p) { p.auto_approve_checks = true; });
  loop->kick(app);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return running; }));
  }

  // Signed in as someone else (elsewhere) while the task runs.
  state->session.set(auth::Session{other.url(), "token-other"});
  loop->kick(app);
  ASSERT_TRUE(other.wait_for("/desktop/tasks", 1, kPatience));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return task_events().size() == 2; }));
  std::this_thread::sleep_for(50ms);

  EXPECT_EQ(statuses(server, "slow"), (std::vector<std::string>{"running"}));
  EXPECT_TRUE(reports(other, "slow").empty());
  for (const auto& r : other.received())
    EXPECT_EQ(r.body.find("private output"), std::string::npos) << r.target;
  for (const auto& r : server.received())
    EXPECT_EQ(r.body.find("private output"), std::string::npos) << r.target;
}

// A settings change replaced the loop while its long poll was out, and that poll then brought
// a task: no other loop will ever see it, so the old one finishes it.
TEST_F(LoopTest, TasksOfAPollThatOutlivedItsLoopStillRun) {
  old_poll_brings_a_task(nullptr);
  ASSERT_TRUE(eventually([&] { return statuses(server, "old").size() == 2; }));
  EXPECT_EQ(statuses(server, "old"), (std::vector<std::string>{"running", "done"}));
  EXPECT_EQ(app.emitted("computer-approval").size(), 1u);
}

// Another account signed in meanwhile: the old account's task is neither shown nor reported.
TEST_F(LoopTest, TasksOfAPollThatOutlivedItsAccountAreDropped) {
  FakeServer elsewhere;
  old_poll_brings_a_task(&elsewhere);
  ASSERT_TRUE(elsewhere.wait_for("/desktop/tasks", 1, kPatience));
  ASSERT_TRUE(eventually([&] { return old_poll_answered.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(reports(server, "old").empty());
  EXPECT_TRUE(reports(elsewhere, "old").empty());
  EXPECT_TRUE(app.emitted("computer-approval").empty());
}

TEST_F(LoopTest, QuittingEndsALoopInsideALongPoll) {
  FakeServer::Options holding;
  holding.poll_hold = 20s;
  FakeServer slow(holding);
  start(quick(), {}, /*fake_clock=*/false);
  state->session.set(auth::Session{slow.url(), "token-a"});
  loop->kick(app);
  ASSERT_TRUE(slow.wait_for("/desktop/tasks", 1, kPatience));
  // Quitting shuts the loop down (run() does, with every subsystem); the poll is abandoned.
  const auto asked = std::chrono::steady_clock::now();
  loop->shut_down();
  app.runtime().drain();
  // Well before the 20 s the server would hold the poll.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_TRUE(reports(slow, "x").empty());
}

TEST_F(LoopTest, SignedOutStartsNoLoop) {
  start();
  state->session.set(std::nullopt);
  loop->kick(app);
  app.runtime().drain();
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(shared().generation.load(), 1u);
}

TEST_F(LoopTest, CommandsCheckTheirArguments) {
  start();
  auto missing = command("approve_task", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().sentence,
      "invalid args `id` for command `approve_task`: command approve_task missing required key id");
  ASSERT_FALSE(command("deny_task", Json{{"id", 5}}));
  auto listed = command("computer_activity", Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::get<Json>(*listed), Json::array());
}

}  // namespace
}  // namespace kelo::computer
