#include "computer/approvals.h"

#include <fmt/format.h>
#include <glib.h>

#include <ctime>

#include "computer/args.h"
#include "computer/risk.h"
#include "computer/text.h"
#include "platform/platform.h"

namespace kelo::computer {
namespace {

constexpr std::size_t kLineChars = 160;

// The text under `key`, untrimmed, read as the task's execution reads it.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  return computer_tasks::Args(args).raw_text(key);
}

}  // namespace

std::string action_label(std::string_view kind) {
  if (kind == "read_file") return "Read a file";
  if (kind == "list_files") return "List a folder";
  if (kind == "find_files") return "Find files";
  if (kind == "run_command") return "Run a command";
  if (kind == "system_info") return "Check system health";
  if (kind == "scan_profile") return "Learn from your apps and folders";
  return "Do something";
}

std::string detail_of(const api::DeviceTask& task) {
  const Json& args = task.args;
  if (task.kind == "read_file" || task.kind == "list_files")
    return text_arg(args, "path").value_or("");
  if (task.kind == "run_command") return text_arg(args, "command").value_or("");
  if (task.kind == "find_files") {
    if (!args.is_object()) return "";
    std::string pattern = text_arg(args, "pattern").value_or("");
    auto path = text_arg(args, "path");
    if (path && !path->empty()) return fmt::format("{}  (in {})", pattern, *path);
    return pattern;
  }
  return "";
}

std::string notice_body(const api::DeviceTask& task) {
  const std::string body = fmt::format("{}: {}", action_label(task.kind), detail_of(task));
  g_autofree gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  return escaped;
}

std::string first_line(std::string_view text) {
  std::string_view line = computer_tasks::trim(text);
  if (auto feed = line.find('\n'); feed != std::string_view::npos) {
    line = line.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (computer_tasks::char_count(line) <= kLineChars) return std::string(line);
  return std::string(line.substr(0, computer_tasks::prefix_bytes(line, kLineChars))) + "\u2026";
}

std::string result_summary(const computer_tasks::Outcome& outcome) {
  if (outcome.ok) {
    if (computer_tasks::trim(outcome.output).empty()) return "Done";
    return fmt::format("Done \u2014 {}", first_line(outcome.output));
  }
  const std::string& text = outcome.error.empty() ? outcome.output : outcome.error;
  return fmt::format("Failed \u2014 {}", first_line(text));
}

std::string utc_micros(Clock::WallTime at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  auto secs = floor<seconds>(since);
  const auto micros = duration_cast<microseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

Activity activity(const api::DeviceTask& task, std::string status, Clock::WallTime at) {
  return Activity{task.id,     task.kind,         detail_of(task),
                  task.reason, std::move(status), utc_micros(at)};
}

Json card_payload(const api::DeviceTask& task, bool automatic) {
  const std::string detail = detail_of(task);
  const bool admin = computer_tasks::Args(task.args).flag("admin");
  Json risky = nullptr;
  if (task.kind == "run_command")
    if (auto reason = computer_tasks::risky_command(detail)) risky = *reason;
  Json card = Json::object();
  card["admin"] = admin;
  card["auto"] = automatic;
  card["detail"] = detail;
  card["id"] = task.id;
  card["kind"] = task.kind;
  card["reason"] = task.reason;
  card["risky"] = risky;
  card["timeout_ms"] = kApprovalWait.count();
  card["title"] = action_label(task.kind);
  return card;
}

Json status_payload(std::string_view id, std::string_view state, std::string_view summary) {
  Json out = Json::object();
  out["id"] = id;
  out["state"] = state;
  out["summary"] = summary;
  return out;
}

// ---- Ballot --------------------------------------------------------------------------------

bool Ballot::settle(State to) {
  int open = kOpen;
  if (!state_.compare_exchange_strong(open, to)) return false;
  wake_.request_stop();
  return true;
}

void Ballot::send(bool yes) { settle(yes ? kYes : kNo); }
void Ballot::close() { settle(kClosed); }

Answer Ballot::wait(Clock& clock, std::chrono::milliseconds limit, std::stop_token stop) {
  std::stop_source either;
  {
    std::stop_callback on_answer(wake_.get_token(), [&] { either.request_stop(); });
    std::stop_callback on_stop(stop, [&] { either.request_stop(); });
    (void)clock.sleep_for(limit, either.get_token());
  }
  // Whatever arrived first holds; an answer after this point finds the ballot settled.
  const bool stopped = stop.stop_requested();
  if (settle(kClosed)) return stopped ? Answer::Stopped : Answer::NoAnswer;
  switch (state_.load()) {
    case kYes:
      return Answer::Approved;
    case kNo:
      return Answer::Declined;
    default:
      return stopped ? Answer::Stopped : Answer::NoAnswer;
  }
}

// ---- Computer ------------------------------------------------------------------------------

std::optional<Clock::Instant> Computer::last_checkin() const {
  std::lock_guard lock(checkin_mutex_);
  return last_checkin_;
}

void Computer::set_last_checkin(std::optional<Clock::Instant> at) {
  std::lock_guard lock(checkin_mutex_);
  last_checkin_ = at;
}

std::shared_ptr<Ballot> Computer::await(std::string id, Json card) {
  auto ballot = std::make_shared<Ballot>();
  std::optional<Pending> replaced;
  {
    std::lock_guard lock(pending_mutex_);
    replaced = std::exchange(pending_, Pending{std::move(id), ballot, std::move(card)});
  }
  if (replaced) replaced->tx->close();
  return ballot;
}

void Computer::forget(const std::shared_ptr<Ballot>& ballot) {
  std::lock_guard lock(pending_mutex_);
  if (pending_ && pending_->tx == ballot) pending_.reset();
}

void Computer::answer(std::string_view id, bool yes) {
  std::lock_guard lock(pending_mutex_);
  if (!pending_ || pending_->id != id) return;
  auto taken = std::move(*pending_);
  pending_.reset();
  taken.tx->send(yes);
}

Json Computer::pending_cards() const {
  Json cards = Json::array();
  std::lock_guard lock(pending_mutex_);
  if (pending_ && !pending_->card.is_null()) cards.push_back(pending_->card);
  return cards;
}

void Computer::record(platform::App& app, Activity entry) {
  {
    std::lock_guard lock(activity_mutex_);
    activity_.insert(activity_.begin(), std::move(entry));
    if (activity_.size() > kMaxActivity) activity_.resize(kMaxActivity);
  }
  emit_activity(app);
}

void Computer::set_status(std::string_view id, std::string_view status) {
  std::lock_guard lock(activity_mutex_);
  for (auto& entry : activity_) {
    if (entry.id == id) {
      entry.status = std::string(status);
      return;
    }
  }
}

std::vector<Activity> Computer::activity() const {
  std::lock_guard lock(activity_mutex_);
  return activity_;
}

void emit_activity(platform::App& app) { (void)app.emit("computer-activity", Json(nullptr)); }

void emit_card(platform::App& app, const api::DeviceTask& task, bool automatic) {
  (void)app.emit("computer-approval", card_payload(task, automatic));
}

void emit_status(platform::App& app, std::string_view id, std::string_view state,
                 std::string_view summary) {
  (void)app.emit("computer-task", status_payload(id, state, summary));
}

}  // namespace kelo::computer
