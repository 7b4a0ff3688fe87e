#include "conversations/background.h"

#include "conversations/account.h"
#include "conversations/briefs.h"
#include "platform/platform.h"

namespace kelo::conversations {

Background::Background(Options options)
    : options_(std::move(options)),
      briefs_{&Background::poll_briefs, options_.briefs_period, nullptr},
      agent_name_{&Background::refresh_agent_name, options_.agent_name_period, nullptr} {}

void Background::poll_briefs() { briefs::poll_briefs(*state_); }

void Background::refresh_agent_name() { account::refresh_agent_name(*state_, *names_); }

void Background::start_briefs(platform::App& app) { schedule(app, &briefs_, true); }

void Background::start_agent_name(platform::App& app) { schedule(app, &agent_name_, true); }

void Background::schedule(platform::App& app, Loop* loop, bool now) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  auto job = [self = shared_from_this(), &app, loop] {
    {
      std::lock_guard held(self->mutex_);
      if (self->stopped_) return;
    }
    (self.get()->*loop->pass)();
    // The period runs from the end of one pass to the start of the next.
    self->schedule(app, loop, false);
  };
  if (now)
    app.runtime().spawn(std::move(job));
  else
    loop->timer = app.runtime().after(app.clock(), loop->period, std::move(job));
}

void Background::briefs_soon(platform::App& app) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (auto& timer : soon_) timer->cancel();
  soon_.clear();
  for (Clock::Duration delay : options_.briefs_soon) {
    soon_.push_back(app.runtime().after(app.clock(), delay, [self = shared_from_this(), &app] {
      {
        std::lock_guard held(self->mutex_);
        if (self->stopped_) return;
      }
      self->poll_briefs();
    }));
  }
}

void Background::after_sign_in(platform::App& app) {
  app.runtime().spawn([self = shared_from_this()] {
    {
      std::lock_guard held(self->mutex_);
      if (self->stopped_) return;
    }
    account::after_sign_in(*self->state_, *self->names_);
  });
}

Result<api::UserInfo> Background::user_info(platform::App&) {
  return account::user_info(*state_, *names_);
}

void Background::shut_down() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto& timer : soon_) timer->cancel();
  soon_.clear();
  // A timer must not outlive the runtime that runs it: let go of it here.
  for (Loop* loop : {&briefs_, &agent_name_}) {
    if (loop->timer) loop->timer->cancel();
    loop->timer.reset();
  }
  closing_->abort();
}

std::uint64_t Background::uptime_s(platform::App& app) const {
  auto started = options_.started ? options_.started() : std::nullopt;
  if (!started) return 0;
  auto elapsed = app.clock().now() - *started;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace kelo::conversations
