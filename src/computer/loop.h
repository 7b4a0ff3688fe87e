#pragma once
// The computer-task loop: while someone is signed in, the computer checks in with the assistant
// server about once a minute, asks it for tasks with long polls, and handles each task in
// order. Music control runs at once; every other task is checked against the access settings,
// shown as an approval card, and run only once approved (a health check may pass without
// asking when the user allows it). Every task ends with a report to the server.
//
// The loop is restarted, never configured: `kick` starts a new generation, and a loop that finds
// its generation is no longer current ends by itself, once it has handled the tasks its last
// poll brought. Each loop is bound to the session it
// started with: it ends once that session is gone or replaced, and never sends anything, a
// task's output above all, under another session.
//
// Threads: `kick` and `install` may be called from any thread and never block; each loop runs
// on the runtime's blocking pool and carries out its tasks there, one at a time. `shut_down`
// ends every loop promptly: waits end, requests in flight are abandoned. A task already running
// finishes first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/http.h"
#include "computer/approvals.h"
#include "computer/computer_tasks.h"
#include "computer/protocol.h"
#include "state/auth.h"
#include "state/subsystems.h"
#include "util/json.h"

namespace kelo {
class AppState;
}

namespace kelo::computer {

struct Timing {
  std::chrono::milliseconds checkin_every{55'000};  // a check-in at least this old is renewed
  std::chrono::milliseconds first_backoff{5'000};   // 5, 10, 20, 30, 30, … after failures
  std::chrono::milliseconds max_backoff{30'000};
  std::chrono::milliseconds unknown_pause{2'000};  // after the poll's 404
  std::chrono::milliseconds approval_wait{kApprovalWait};
  // A poll that comes back empty sooner than this ignored the wait it was asked for: the loop
  // backs off instead of asking again at once.
  std::chrono::milliseconds quick_poll{1'000};
};

// The outside world of the loop; unset members use the real thing.
struct LoopServices {
  std::function<computer_tasks::Outcome(const std::string& kind, const Json& args,
                                        const std::filesystem::path& home)>
      execute;
  std::function<computer_tasks::Outcome(const Json& args)> media;
  std::function<std::string()> host_name;
  std::function<std::string()> os_version;
  // Shortens the server client's time limits (tests).
  std::optional<api::TimeLimits> limits;
};

class Loop final : public ComputerControl, public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(Timing timing = {}, LoopServices services = {});
  ~Loop() override;

  // Keeps the state the loops read and report under.
  void install(platform::App& app, AppState& state) override;
  // A new generation; a loop for it starts when someone is signed in.
  void kick(platform::App& app) override;
  void answer(std::string_view id, bool yes) override;
  Json activity() override;
  Json pending_cards() override;
  // Quitting: `stop`, then every command still running ends. Final.
  void shut_down() override;

  // Ends every loop: sleeps and approval waits end, requests in flight are abandoned. Final.
  void stop();

  // What the loops share: the generation, the last check-in, the pending card and the activity.
  const Computer& computer() const { return computer_; }

 private:
  enum class Next { Continue, End };
  struct Turn;

  void run_loop(std::uint64_t n);
  Next handle(Turn& turn, const Offered& offered);
  Next handle_task(Turn& turn, const api::DeviceTask& task);
  Next handle_safe_task(Turn& turn, const api::DeviceTask& task);
  Next run_approved(Turn& turn, const api::DeviceTask& task);
  // Sends a report under the loop's own session; a report for a session that is gone is
  // dropped (and counts as rejected).
  bool send_report(Turn& turn, std::string_view id, std::string_view status,
                   const computer_tasks::Outcome* outcome = nullptr,
                   std::optional<std::string_view> error = std::nullopt);
  // Sleeps `delay` (false when stopped meanwhile), then doubles it up to the largest delay.
  bool backoff(std::chrono::milliseconds& delay);
  bool sleep(std::chrono::milliseconds d);

  const Timing timing_;
  LoopServices services_;
  std::stop_source stop_;
  std::shared_ptr<api::Abort> abort_ = std::make_shared<api::Abort>();
  // The running loops' sessions, each with what abandons its requests: a poll still out for a
  // session that ended would be handed tasks no loop may show.
  struct Running {
    auth::Session session;
    std::shared_ptr<api::Abort> abort;
  };
  std::mutex running_mutex_;
  std::vector<std::shared_ptr<Running>> running_;
  Computer computer_;
  AppState* state_ = nullptr;  // from install, before any other call
};

// Whether `kind` may run under the access settings.
bool allowed(const prefs::Prefs& prefs, std::string_view kind);

}  // namespace kelo::computer
