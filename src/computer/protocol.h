#pragma once
// The three exchanges of the computer with the assistant server: the check-in that says this
// computer exists and what it allows, the long poll that hands out tasks, and one status report
// per task; and the device key that names this computer in all three.
//
// Blocking (network): call on the runtime's blocking pool, never on the main thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/api.h"
#include "client/records.h"
#include "computer/computer_tasks.h"
#include "state/prefs.h"
#include "util/json.h"

namespace kelo {
class AppState;
}

namespace kelo::computer {

// What this computer calls itself in the check-in.
inline constexpr std::string_view kPlatform = "linux";

// The stored device key when it has at least 32 bytes; else a new one of 64 lower-case hex
// digits, stored in the preferences (a failed save is only logged; the key is used anyway).
std::string ensure_device_key(AppState& state);
// 32 bytes from the system's random source (or, should it fail, a time-and-pid xorshift) as
// 64 lower-case hex digits.
std::string new_device_key();

// The check-in body, keys in ascending byte order. Data access is sent as on only when computer
// access is on too.
Json device_body(const prefs::Prefs& prefs, std::string_view key, std::string_view host_name,
                 std::string_view os_version);
// POST /desktop/device.
api::ApiResult<api::DeviceInfo> check_in(const api::Client& client, const Json& body);

// A task of the poll's list that does not read as a task. Its id, when it has a text one, lets
// it be reported as failed so that it does not come back for ever.
struct Unreadable {
  std::optional<std::string> id;
  std::string why;
};
using Offered = std::variant<api::DeviceTask, Unreadable>;

// GET /desktop/tasks?device_key={key}&wait=20. Each task is read on its own, so one that does
// not read leaves the others usable; a reply that is not {"tasks": [...]} (or {}) fails as an
// unreachable server.
api::ApiResult<std::vector<Offered>> poll(const api::Client& client, std::string_view key);
// The poll's reply body read as above.
api::ApiResult<std::vector<Offered>> read_tasks(std::string_view body);

// The report body, keys in ascending byte order: the outcome's fields when there is one, and
// `error` last (it wins over the outcome's own error).
Json report_body(std::string_view key, std::string_view status,
                 const computer_tasks::Outcome* outcome, std::optional<std::string_view> error);
// POST /desktop/tasks/{id}. True when the report was rejected: any failure but a 409, which
// counts as accepted. Failures are logged.
bool report(const api::Client& client, std::string_view key, std::string_view id,
            std::string_view status, const computer_tasks::Outcome* outcome = nullptr,
            std::optional<std::string_view> error = std::nullopt);

}  // namespace kelo::computer
