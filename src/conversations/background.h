#pragma once
// The conversation side's background loops: the brief poller (a pass, then 300 s from its end
// to the next) and the agent-name refresh (600 s), both on the async runtime, and the one owner
// that stops them. Built by the entry and given to the others as `Subsystems::background`; it
// keeps the shared state it is given at install for its passes, and owns the names the last
// refresh left for the page's next ask (account::PassAnswer).
//
// Shutdown: `shut_down` cancels the sleeping timers and abandons every request that the
// conversation side has in flight (chat replies included), so the runtime's workers are free
// within one 40 ms slice. Nothing re-arms after it.
//
// `shut_down` must be called before the runtime is destroyed (run() does, when Kelo quits).
//
// Threads: any; passes run on the runtime's workers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/http.h"
#include "conversations/account.h"
#include "conversations/poller.h"
#include "state/subsystems.h"
#include "util/clock.h"
#include "util/runtime.h"

namespace kelo::conversations {

class Background final : public BackgroundControl, public std::enable_shared_from_this<Background> {
 public:
  struct Options {
    // The instant of start-up; none until set-up has recorded it.
    std::function<std::optional<Clock::Instant>()> started;
    Clock::Duration briefs_period = std::chrono::seconds(300);
    Clock::Duration agent_name_period = std::chrono::seconds(600);
    // The extra brief passes after a meeting's notes are asked for, from the ask.
    std::vector<Clock::Duration> briefs_soon{poller::kSoonAfterNotes.begin(),
                                             poller::kSoonAfterNotes.end()};
  };

  explicit Background(Options options);

  void install(platform::App&, AppState& state) override { state_ = &state; }
  void start_briefs(platform::App& app) override;
  void start_agent_name(platform::App& app) override;
  // A newer ask replaces the extra passes still waiting from an older one.
  void briefs_soon(platform::App& app) override;
  void after_sign_in(platform::App& app) override;
  Result<api::UserInfo> user_info(platform::App& app) override;
  std::uint64_t uptime_s(platform::App& app) const override;
  std::shared_ptr<api::Abort> closing() const override { return closing_; }
  void shut_down() override;

  // What the agent-name pass leaves for the page's next ask of the names (account::user_info).
  std::shared_ptr<account::PassAnswer> names() const { return names_; }

 private:
  struct Loop {
    void (Background::*pass)();
    Clock::Duration period;
    std::shared_ptr<Timer> timer;
  };
  void schedule(platform::App& app, Loop* loop, bool now);
  void poll_briefs();
  void refresh_agent_name();

  Options options_;
  std::shared_ptr<api::Abort> closing_ = std::make_shared<api::Abort>();
  mutable std::mutex mutex_;
  bool stopped_ = false;
  Loop briefs_;
  Loop agent_name_;
  std::vector<std::shared_ptr<Timer>> soon_;
  const std::shared_ptr<account::PassAnswer> names_ = std::make_shared<account::PassAnswer>();
  AppState* state_ = nullptr;  // from install, before any other call
};

}  // namespace kelo::conversations
