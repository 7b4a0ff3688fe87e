#include "computer/loop.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <variant>

#include "client/endpoints.h"
#include "computer/args.h"
#include "computer/command.h"
#include "computer/media.h"
#include "computer/sysinfo.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/runtime.h"

namespace kelo::computer {
namespace {

constexpr std::string_view kTarget = "kelo_desktop_lib::computer";

constexpr std::string_view kNotAllowed = "This computer doesn't allow reading files.";
constexpr std::string_view kPermissionsChanged = "Computer permissions changed.";
constexpr std::string_view kPromptTimedOut = "The approval prompt timed out.";
constexpr std::string_view kNoLongerActive = "This task is no longer active. Nothing was run.";
constexpr std::string_view kUnreadable = "Kelo couldn't read this task.";
// A final report that failed on the way is sent again this many times, 2 s, 4 s and 8 s later.
constexpr int kReportRetries = 3;
constexpr std::chrono::milliseconds kFirstReportRetry{2'000};

std::string error_suffix(const computer_tasks::Outcome& outcome) {
  return outcome.error.empty() ? std::string() : fmt::format(": {}", outcome.error);
}

// Runs a task body, turning an escaped exception into the failed outcome the server expects.
template <class Fn>
computer_tasks::Outcome guarded(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    return computer_tasks::Outcome::fail(fmt::format("The task couldn't run: {}", e.what()));
  } catch (...) {
    return computer_tasks::Outcome::fail("The task couldn't run: unknown failure");
  }
}

}  // namespace

bool allowed(const prefs::Prefs& prefs, std::string_view kind) {
  if (!prefs.computer_access) return false;
  return !computer_tasks::is_data_kind(kind) || prefs.data_access;
}

// What one loop keeps between its turns.
struct Loop::Turn {
  std::uint64_t n = 0;
  auth::Session session;  // the session the loop was started for
  api::Client client;
  std::string key;

  // The session is still the one this loop belongs to.
  bool mine(AppState& state) const {
    return state.session.with(
        [&](const std::optional<auth::Session>& s) { return s && *s == session; });
  }
};

Loop::Loop(Timing timing, LoopServices services) : timing_(timing), services_(std::move(services)) {
  if (!services_.execute) {
    services_.execute = [](const std::string& kind, const Json& args,
                           const std::filesystem::path& home) {
      return computer_tasks::execute(kind, args, home);
    };
  }
  if (!services_.media) services_.media = [](const Json& args) { return media::execute(args); };
  if (!services_.host_name) services_.host_name = [] { return computer_tasks::host_name(); };
  if (!services_.os_version) services_.os_version = [] { return computer_tasks::os_version(); };
}

Loop::~Loop() { stop(); }

void Loop::install(platform::App&, AppState& state) { state_ = &state; }

void Loop::answer(std::string_view id, bool yes) { computer_.answer(id, yes); }

Json Loop::pending_cards() { return computer_.pending_cards(); }

Json Loop::activity() { return json::write(computer_.activity()); }

// Final: commands still running are ended too, so no child of Kelo outlives it.
void Loop::shut_down() {
  stop();
  computer_tasks::end_running_commands();
}

void Loop::stop() {
  stop_.request_stop();
  abort_->abort();
}

void Loop::kick(platform::App& app) {
  const std::uint64_t n = computer_.generation.fetch_add(1) + 1;
  computer_.set_last_checkin(std::nullopt);
  if (!state_) return;
  AppState& state = *state_;
  {
    const auto now = state.session.get();
    std::lock_guard lock(running_mutex_);
    for (const auto& loop : running_)
      if (!now || *now != loop->session) loop->abort->abort();
  }
  const bool signed_in = state.client().ok();
  log::info(kTarget, "computer access: {} (signed in: {})",
            state.prefs().computer_access ? "on" : "off, media control only", signed_in);
  if (!signed_in || stop_.stop_requested()) return;
  app.runtime().spawn_blocking([self = shared_from_this(), n] { self->run_loop(n); });
}

bool Loop::sleep(std::chrono::milliseconds d) {
  return state_->app().clock().sleep_for(d, stop_.get_token()) && !stop_.stop_requested();
}

bool Loop::backoff(std::chrono::milliseconds& delay) {
  const bool slept = sleep(delay);
  delay = std::min(delay * 2, timing_.max_backoff);
  return slept;
}

void Loop::run_loop(std::uint64_t n) {
  AppState& state = *state_;
  platform::App& app = state.app();

  auto session = state.session.get();
  if (!session) return;
  Turn turn{n, *session, api::Client(session->server_url, session->token), {}};
  if (services_.limits) turn.client.set_time_limits(*services_.limits);
  turn.client.abandon_on(abort_);
  auto running = std::make_shared<Running>(Running{*session, std::make_shared<api::Abort>()});
  turn.client.abandon_on(running->abort);
  {
    std::lock_guard lock(running_mutex_);
    running_.push_back(running);
  }
  struct Unlist {
    Loop& loop;
    const std::shared_ptr<Running>& running;
    ~Unlist() {
      std::lock_guard lock(loop.running_mutex_);
      std::erase(loop.running_, running);
    }
  } unlist{*this, running};

  auto delay = timing_.first_backoff;
  while (!stop_.stop_requested()) {
    if (computer_.generation.load() != n) return;
    if (!turn.mine(state)) return;

    const auto last = computer_.last_checkin();
    const bool recent =
        last && std::chrono::duration_cast<std::chrono::seconds>(app.clock().now() - *last) <
                    std::chrono::duration_cast<std::chrono::seconds>(timing_.checkin_every);
    turn.key = ensure_device_key(state);
    if (!recent) {
      auto body =
          device_body(state.prefs(), turn.key, services_.host_name(), services_.os_version());
      auto checked = check_in(turn.client, body);
      if (stop_.stop_requested()) return;
      if (checked) {
        log::info(kTarget, "checked in as {} (computer access {}, data access {})", checked->name,
                  checked->computer_access, checked->data_access);
        computer_.set_last_checkin(app.clock().now());
        delay = timing_.first_backoff;
      } else if (checked.error().is_session_ended()) {
        // Only the session this loop belongs to is signed out, never one that replaced it.
        if (turn.mine(state)) signed_out(state);
        return;
      } else {
        log::warn(kTarget, "check-in failed: {}", checked.error().message());
        if (!backoff(delay)) return;
        continue;
      }
    }

    if (!turn.mine(state)) return;
    const auto asked = app.clock().now();
    auto tasks = poll(turn.client, turn.key);
    if (stop_.stop_requested()) return;
    if (tasks) {
      if (tasks->empty()) {
        if (app.clock().now() - asked < timing_.quick_poll) {
          if (!backoff(delay)) return;
        } else {
          delay = timing_.first_backoff;
        }
        continue;
      }
      delay = timing_.first_backoff;
      for (const Offered& offered : *tasks)
        if (handle(turn, offered) == Next::End) return;
      continue;
    }
    const api::ApiError& error = tasks.error();
    if (error.status() == 404) {
      log::warn(kTarget, "the server doesn't know this computer yet; checking in again");
      computer_.set_last_checkin(std::nullopt);
      if (!sleep(timing_.unknown_pause)) return;
      continue;
    }
    if (error.is_session_ended() || !turn.mine(state)) return;
    log::warn(kTarget, "waiting for tasks failed: {}", error.message());
    if (!backoff(delay)) return;
  }
}

Loop::Next Loop::handle(Turn& turn, const Offered& offered) {
  if (stop_.stop_requested()) return Next::End;
  // The server handed these tasks to this loop alone: a loop replaced by a settings change
  // while its poll was out still finishes them (the current settings decide), or they would be
  // lost unreported. Only another account, or none, drops them: nothing may go to its session.
  if (!turn.mine(*state_)) {
    const auto* task = std::get_if<api::DeviceTask>(&offered);
    const auto* bad = std::get_if<Unreadable>(&offered);
    const std::string id = task ? task->id : bad->id.value_or("without an id");
    log::warn(kTarget, "task {} dropped unseen: its poll outlived the session it was sent for", id);
    // The rest of the batch is told the same way; the loop ends after it.
    return Next::Continue;
  }
  Unreadable unreadable;
  if (const auto* task = std::get_if<api::DeviceTask>(&offered)) {
    // A key given twice could be read one way for the card and another for the run: such a task
    // is shown to nobody and run by nothing.
    if (!computer_tasks::repeats_a_key(task->args)) return handle_task(turn, *task);
    unreadable = Unreadable{task->id, "its arguments give a key twice"};
  } else {
    unreadable = std::get<Unreadable>(offered);
  }
  // A task that cannot be read cannot be shown or run; telling the server keeps it from coming
  // back with every poll.
  log::warn(kTarget, "task {} unreadable: {}", unreadable.id.value_or("without an id"),
            unreadable.why);
  if (unreadable.id) {
    auto outcome = computer_tasks::Outcome::fail(std::string(kUnreadable));
    send_report(turn, *unreadable.id, "failed", &outcome);
  }
  return turn.mine(*state_) ? Next::Continue : Next::End;
}

Loop::Next Loop::handle_task(Turn& turn, const api::DeviceTask& task) {
  AppState& state = *state_;
  platform::App& app = state.app();
  const prefs::Prefs prefs = state.prefs();
  log::info(kTarget, "task {} ({}) received", task.id, task.kind);

  if (task.kind == "media") return handle_safe_task(turn, task);

  if (!allowed(prefs, task.kind)) {
    computer_.record(app, computer::activity(task, "blocked", app.clock().wall_now()));
    send_report(turn, task.id, "denied", nullptr, kNotAllowed);
    return Next::Continue;
  }

  const bool automatic = task.kind == "system_info" && prefs.auto_approve_checks;
  if (automatic) {
    emit_card(app, task, automatic);
    computer_.record(app, computer::activity(task, "running", app.clock().wall_now()));
    return run_approved(turn, task);
  }

  // Kept before it is emitted: a page that subscribes in between finds it in the pending cards.
  auto ballot = computer_.await(task.id, card_payload(task, false));
  emit_card(app, task, false);
  computer_.record(app, computer::activity(task, "waiting", app.clock().wall_now()));
  show_main(app);
  if (auto shown = app.notify(fmt::format("{} wants to use this computer", state.agent_name()),
                              notice_body(task));
      !shown) {
    log::warn(kTarget, "computer approval notification: {}", shown.error().sentence);
  }
  const Answer answer = ballot->wait(app.clock(), timing_.approval_wait, stop_.get_token());
  computer_.forget(ballot);
  if (answer == Answer::Stopped) return Next::End;
  log::info(kTarget, "task {}: {}", task.id,
            answer == Answer::Approved   ? "approved"
            : answer == Answer::Declined ? "declined"
                                         : "no answer");
  switch (answer) {
    case Answer::Declined:
      computer_.set_status(task.id, "denied");
      emit_activity(app);
      emit_status(app, task.id, "denied", "Declined");
      send_report(turn, task.id, "denied");
      return Next::Continue;
    case Answer::NoAnswer:
      computer_.set_status(task.id, "timed out");
      emit_activity(app);
      emit_status(app, task.id, "timeout", "Timed out \u2014 no answer");
      send_report(turn, task.id, "denied", nullptr, kPromptTimedOut);
      return Next::Continue;
    default:
      return run_approved(turn, task);
  }
}

Loop::Next Loop::run_approved(Turn& turn, const api::DeviceTask& task) {
  AppState& state = *state_;
  platform::App& app = state.app();

  if (!allowed(state.prefs(), task.kind)) {
    computer_.record(app, computer::activity(task, "blocked", app.clock().wall_now()));
    // The card was answered (or was automatic) and waits for a final state to close.
    emit_status(app, task.id, "denied", kPermissionsChanged);
    send_report(turn, task.id, "denied", nullptr, kPermissionsChanged);
    return Next::Continue;
  }

  emit_status(app, task.id, "running", "Running\u2026");
  computer_.set_status(task.id, "running");
  if (send_report(turn, task.id, "running")) {
    if (stop_.stop_requested()) return Next::End;
    computer_.set_status(task.id, "cancelled");
    emit_status(app, task.id, "failed", kNoLongerActive);
    return turn.mine(state) ? Next::Continue : Next::End;
  }
  if (stop_.stop_requested()) return Next::End;

  const std::filesystem::path home = app.home_dir().value_or(".");
  auto outcome = guarded([&] { return services_.execute(task.kind, task.args, home); });
  const std::string status = outcome.ok ? "done" : "failed";
  const std::string summary = result_summary(outcome);
  log::info(kTarget, "task {} {}{}", task.id, status, error_suffix(outcome));
  computer_.set_status(task.id, status);
  emit_activity(app);
  emit_status(app, task.id, status, summary);
  send_report(turn, task.id, status, &outcome);
  return Next::Continue;
}

Loop::Next Loop::handle_safe_task(Turn& turn, const api::DeviceTask& task) {
  if (auto parsed = media::parse(task.args); !parsed) {
    log::warn(kTarget, "media task {} refused: {}", task.id, parsed.error().sentence);
    send_report(turn, task.id, "denied", nullptr, parsed.error().sentence);
    return Next::Continue;
  }
  auto outcome = guarded([&] { return services_.media(task.args); });
  const std::string status = outcome.ok ? "done" : "failed";
  log::info(kTarget, "media task {} {}{}", task.id, status, error_suffix(outcome));
  send_report(turn, task.id, status, &outcome);
  return Next::Continue;
}

bool Loop::send_report(Turn& turn, std::string_view id, std::string_view status,
                       const computer_tasks::Outcome* outcome,
                       std::optional<std::string_view> error) {
  if (!turn.mine(*state_)) {
    log::info(kTarget, "report task {} ({}) dropped: signed out or signed in elsewhere", id,
              status);
    return true;
  }
  if (status == "running") return report(turn.client, turn.key, id, status, outcome, error);

  // A final report that is lost leaves the assistant believing the task still runs, and the
  // server takes a repeat as accepted (409): a server error or a failed connection is worth a
  // few more tries.
  const Json body = report_body(turn.key, status, outcome, error);
  auto delay = kFirstReportRetry;
  for (int attempt = 0;; ++attempt) {
    auto sent = api::check_response(turn.client
                                        .req(api::Method::Post, api::endpoint::task_report(id),
                                             turn.client.time_limits().ordinary)
                                        .json(body)
                                        .send());
    if (sent || sent.error().status() == 409) return false;
    const api::ApiError& failure = sent.error();
    const bool passing =
        failure.status() >= 500 || std::holds_alternative<api::ApiError::Unreachable>(failure.kind);
    if (!passing || attempt == kReportRetries || stop_.stop_requested()) {
      log::warn(kTarget, "report task {} ({}) lost after {} tries: {}", id, status, attempt + 1,
                failure.log_text());
      return true;
    }
    log::info(kTarget, "report task {} ({}) failed, trying again: {}", id, status,
              failure.log_text());
    if (!sleep(delay) || !turn.mine(*state_)) {
      log::warn(kTarget, "report task {} ({}) lost: stopped before it could be sent again", id,
                status);
      return true;
    }
    delay *= 2;
  }
}

}  // namespace kelo::computer
