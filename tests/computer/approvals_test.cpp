#include "computer/approvals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/fake_platform.h"
#include "util/clock.h"

namespace kelo::computer {
namespace {

api::DeviceTask task(std::string kind, Json args, std::string id = "t1") {
  api::DeviceTask t;
  t.id = std::move(id);
  t.kind = std::move(kind);
  t.args = std::move(args);
  t.reason = "because";
  return t;
}

TEST(Approvals, DetailOfEachKind) {
  struct Case {
    std::string kind;
    Json args;
    std::string detail;
  } cases[] = {
      {"read_file", Json{{"path", " ~/notes.txt"}}, " ~/notes.txt"},
      {"list_files", Json{{"path", 7}}, ""},
      {"run_command", Json{{"command", "ls -la"}}, "ls -la"},
      {"find_files", Json{{"pattern", "*.pdf"}, {"path", "~/Documents"}},
       "*.pdf  (in ~/Documents)"},
      {"find_files", Json{{"pattern", "*.pdf"}}, "*.pdf"},
      {"find_files", Json{{"pattern", "*.pdf"}, {"path", ""}}, "*.pdf"},
      {"find_files", Json{{"path", "~/x"}}, "  (in ~/x)"},
      {"find_files", Json("*.pdf"), ""},
      {"read_file", Json(nullptr), ""},
      {"system_info", Json{{"path", "x"}}, ""},
      {"teleport", Json{{"command", "x"}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail_of(task(c.kind, c.args)), c.detail) << c.kind << " " << c.args.dump();
}

TEST(Approvals, LabelsAndUnknownKind) {
  EXPECT_EQ(action_label("scan_profile"), "Learn from your apps and folders");
  EXPECT_EQ(action_label("system_info"), "Check system health");
  EXPECT_EQ(action_label("Read_file"), "Do something");
  Json card = card_payload(task("teleport", Json{{"to", "mars"}}), false);
  EXPECT_EQ(card["title"], "Do something");
  EXPECT_EQ(card["detail"], "");
  EXPECT_EQ(card["risky"], nullptr);
}

TEST(Approvals, CardOfARiskyAdminCommand) {
  Json card =
      card_payload(task("run_command", Json{{"command", "rm -rf ~/tmp"}, {"admin", true}}), false);
  EXPECT_EQ(json::dump(card),
            R"({"admin":true,"auto":false,"detail":"rm -rf ~/tmp","id":"t1","kind":"run_command",)"
            R"("reason":"because","risky":"It deletes files or folders.","timeout_ms":110000,)"
            R"("title":"Run a command"})");
  // Only a JSON true makes a card an administrator's; only commands are searched for risk.
  EXPECT_EQ(
      card_payload(task("run_command", Json{{"command", "ls"}, {"admin", "true"}}), true)["admin"],
      false);
  EXPECT_EQ(card_payload(task("read_file", Json{{"path", "~/.ssh/id_rsa"}}), false)["risky"],
            nullptr);
  EXPECT_EQ(card_payload(task("system_info", Json(nullptr)), true)["auto"], true);
}

// The card carries the whole command, however it is padded; the notification's body is text,
// never markup for the notification service to render.
TEST(Approvals, TheCardHoldsTheWholeCommandAndTheNoticeEscapesMarkup) {
  const std::string padded = "echo hi" + std::string(40, '\n') + "rm -rf ~/x";
  Json card = card_payload(task("run_command", Json{{"command", padded}}), false);
  EXPECT_EQ(card["detail"], padded);
  EXPECT_EQ(card["risky"], "It deletes files or folders.");

  EXPECT_EQ(
      notice_body(task("run_command", Json{{"command", "echo '<b>x</b> & <a href=\"y\">'"}})),
      "Run a command: echo &apos;&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=&quot;y&quot;&gt;&apos;");
  EXPECT_EQ(notice_body(task("read_file", Json{{"path", "~/notes.txt"}})),
            "Read a file: ~/notes.txt");
}

TEST(Approvals, SummaryAndFirstLine) {
  auto ok = [](std::string output) {
    computer_tasks::Outcome o;
    o.ok = true;
    o.output = std::move(output);
    return o;
  };
  auto failed = [](std::string error, std::string output) {
    computer_tasks::Outcome o;
    o.error = std::move(error);
    o.output = std::move(output);
    return o;
  };
  EXPECT_EQ(result_summary(ok("  \n")), "Done");
  EXPECT_EQ(result_summary(ok("\n  3 files\r\nmore")), "Done \u2014 3 files");
  EXPECT_EQ(result_summary(failed("", "Exit 2\nmore")), "Failed \u2014 Exit 2");
  EXPECT_EQ(result_summary(failed("Not found.", "output")), "Failed \u2014 Not found.");
  EXPECT_EQ(result_summary(failed("", "")), "Failed \u2014 ");
  // An error of white space only is still the error.
  EXPECT_EQ(result_summary(failed(" ", "output")), "Failed \u2014 ");

  const std::string exact(160, 'a');
  EXPECT_EQ(first_line(exact), exact);
  EXPECT_EQ(first_line(exact + "b"), exact + "\u2026");
  // Characters, not bytes: 161 two-byte letters keep 160 of them.
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "\u00e9";
  EXPECT_EQ(first_line(wide), wide.substr(0, 320) + "\u2026");
  // The text is trimmed, not the line: what ends the first line stays.
  EXPECT_EQ(first_line("\u2003 line one\u00a0\nline two "), "line one\u00a0");
}

TEST(Approvals, ActivityRecordAndTime) {
  using namespace std::chrono;
  const auto at = system_clock::time_point(seconds(1714555812)) + milliseconds(250);
  EXPECT_EQ(utc_micros(at), "2024-05-01T09:30:12.250000Z");
  Activity entry = activity(task("read_file", Json{{"path", "a.txt"}}), "waiting", at);
  EXPECT_EQ(json::dump(json::write(entry)),
            R"({"id":"t1","kind":"read_file","detail":"a.txt","reason":"because",)"
            R"("status":"waiting","at":"2024-05-01T09:30:12.250000Z"})");
}

TEST(Approvals, ListKeepsTenNewestFirstAndEmits) {
  testing::FakePlatform app;
  Computer computer;
  for (int i = 0; i < 11; ++i)
    computer.record(app, activity(task("system_info", nullptr, std::to_string(i)), "running",
                                  Clock::system().wall_now()));
  auto list = computer.activity();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().id, "10");
  EXPECT_EQ(list.back().id, "1");
  EXPECT_EQ(app.emitted("computer-activity").size(), 11u);
  EXPECT_EQ(app.emitted("computer-activity").back().payload, nullptr);

  // Two entries of one task: only the newer changes; an id no longer listed changes nothing.
  computer.record(app,
                  activity(task("read_file", nullptr, "5"), "blocked", Clock::system().wall_now()));
  computer.set_status("5", "denied");
  computer.set_status("0", "done");
  list = computer.activity();
  EXPECT_EQ(list[0].status, "denied");
  int running = 0;
  for (const auto& e : list) running += e.id == "5" && e.status == "running";
  EXPECT_EQ(running, 1);
}

TEST(Approvals, AnswersReachOnlyThePendingTaskOnce) {
  FakeClock clock;
  Computer computer;
  auto ballot = computer.await("t1", Json{{"id", "t1"}});
  computer.answer("t2", true);  // not awaited
  computer.answer("T1", true);  // byte for byte
  EXPECT_EQ(computer.pending_cards(), Json::array({Json{{"id", "t1"}}}));
  computer.answer("t1", false);  // this one
  EXPECT_EQ(computer.pending_cards(), Json::array());
  computer.answer("t1", true);  // too late
  EXPECT_EQ(ballot->wait(clock, std::chrono::seconds(110), {}), Answer::Declined);
}

TEST(Approvals, WaitEndsOnTimeoutReplacementOrStop) {
  FakeClock clock;
  Computer computer;

  auto first = computer.await("t1");
  Answer waited = Answer::Approved;
  std::thread waiter([&] { waited = first->wait(clock, std::chrono::seconds(110), {}); });
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(109));
  auto second = computer.await("t2", Json{{"id", "t2"}});  // replaces the first: its wait ends
  EXPECT_EQ(computer.pending_cards(), Json::array({Json{{"id", "t2"}}}));
  waiter.join();
  EXPECT_EQ(waited, Answer::NoAnswer);
  computer.answer("t1", true);  // no longer awaited

  // The first wait's end must not clear the newer approval.
  computer.forget(first);
  EXPECT_EQ(computer.pending_cards().size(), 1u);
  std::thread timing_out([&] { waited = second->wait(clock, std::chrono::seconds(110), {}); });
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(110));
  timing_out.join();
  EXPECT_EQ(waited, Answer::NoAnswer);
  computer.answer("t2", true);  // after the limit: nothing

  auto third = computer.await("t3");
  std::stop_source quit;
  std::thread stopping(
      [&] { waited = third->wait(clock, std::chrono::seconds(110), quit.get_token()); });
  clock.wait_for_sleepers(1);
  quit.request_stop();
  stopping.join();
  EXPECT_EQ(waited, Answer::Stopped);
}

}  // namespace
}  // namespace kelo::computer
