#pragma once
// What a person sees of the computer-task loop and how they answer it: the texts that describe
// a task (title, detail, result summary), the payloads of the three events ("computer-approval"
// for the card, "computer-task" for its progress, "computer-activity" when the list changed),
// the activity record, and the loop's shared state `Computer` with the one pending approval and
// the list of recent activity.
//
// Thread-safe: `Computer`'s parts each have their own lock, held only for one copy or update
// and never two at once; events are emitted after the lock is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "computer/computer_tasks.h"
#include "util/clock.h"
#include "util/json.h"

namespace kelo::platform {
class App;
}

namespace kelo::computer {

// The time the loop gives a person to answer a card.
inline constexpr std::chrono::milliseconds kApprovalWait{110'000};

// One entry of the recent-activity list.
struct Activity {
  std::string id;
  std::string kind;
  std::string detail;
  std::string reason;
  std::string status;  // blocked, waiting, running, denied, timed out, cancelled, done, failed
  std::string at;      // RFC 3339 UTC, six decimals, "Z"

  bool operator==(const Activity&) const = default;
};

// "Read a file", "Run a command", … ; "Do something" for a kind this build does not know.
std::string action_label(std::string_view kind);
// The path, the command, or "{pattern}  (in {path})" the card shows; "" for other kinds.
std::string detail_of(const api::DeviceTask& task);
// The first line of `text`, trimmed, cut to 160 characters with "…".
std::string first_line(std::string_view text);
// The approval notification's body, "{title}: {detail}", with markup characters escaped: many
// notification services read the body as markup, and a command is text.
std::string notice_body(const api::DeviceTask& task);
// "Done", "Done — {first line}" or "Failed — {first line}".
std::string result_summary(const computer_tasks::Outcome& outcome);
// "2024-05-01T09:30:12.250000Z".
std::string utc_micros(Clock::WallTime at);

// A new entry for `task`, stamped `at`.
Activity activity(const api::DeviceTask& task, std::string status, Clock::WallTime at);

// The payload of "computer-approval", keys in ascending byte order.
Json card_payload(const api::DeviceTask& task, bool automatic);
// The payload of "computer-task".
Json status_payload(std::string_view id, std::string_view state, std::string_view summary);

// How the wait for one answer ended.
enum class Answer { Approved, Declined, NoAnswer, Stopped };

// The receiving side of one approval: the loop waits on it, `Computer::answer` sends on it.
class Ballot {
 public:
  // Sends once; later sends change nothing. Any thread.
  void send(bool yes);
  // Closes without an answer (the approval was replaced): the wait ends at once.
  void close();
  // Waits up to `limit` on `clock`, or until `stop` is requested.
  Answer wait(Clock& clock, std::chrono::milliseconds limit, std::stop_token stop);

 private:
  enum State : int { kOpen, kYes, kNo, kClosed };
  bool settle(State to);

  std::atomic<int> state_{kOpen};
  std::stop_source wake_;
};

// What the task loops of one `Loop` share; the `Loop` owns it.
class Computer {
 public:
  // ---- generation and check-in ----
  std::atomic<std::uint64_t> generation{0};
  std::optional<Clock::Instant> last_checkin() const;
  void set_last_checkin(std::optional<Clock::Instant> at);

  // ---- the one approval awaited, across all loops ----
  // Stores a new pending approval for `id`, shown as `card`; one that was pending is closed (its
  // wait ends).
  std::shared_ptr<Ballot> await(std::string id, Json card = nullptr);
  // Clears the slot when it still holds `ballot`.
  void forget(const std::shared_ptr<Ballot>& ballot);
  // Sends `yes` to the approval pending for exactly `id`; nothing for any other id.
  void answer(std::string_view id, bool yes);
  // The cards still awaiting an answer (none or one): a page that subscribed after a card's
  // event was emitted shows it from here.
  Json pending_cards() const;

  // ---- recent activity, newest first, at most 10 ----
  static constexpr std::size_t kMaxActivity = 10;
  // Inserts at the front and emits "computer-activity".
  void record(platform::App& app, Activity entry);
  // The newest entry with `id` gets `status`; nothing when none has it. Emits nothing.
  void set_status(std::string_view id, std::string_view status);
  std::vector<Activity> activity() const;

 private:
  struct Pending {
    std::string id;
    std::shared_ptr<Ballot> tx;
    Json card;
  };

  mutable std::mutex checkin_mutex_;
  std::optional<Clock::Instant> last_checkin_;
  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;
  mutable std::mutex activity_mutex_;
  std::vector<Activity> activity_;
};

// Emits "computer-activity" (null payload); a failed emit is ignored.
void emit_activity(platform::App& app);
void emit_card(platform::App& app, const api::DeviceTask& task, bool automatic);
void emit_status(platform::App& app, std::string_view id, std::string_view state,
                 std::string_view summary);

}  // namespace kelo::computer

namespace kelo::json {
template <>
struct Record<computer::Activity> {
  using R = computer::Activity;
  static constexpr auto fields = std::tuple{
      field("id", &R::id),         field("kind", &R::kind),     field("detail", &R::detail),
      field("reason", &R::reason), field("status", &R::status), field("at", &R::at),
  };
};
}  // namespace kelo::json
