#include "computer/protocol.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "client/endpoints.h"
#include "state/app_state.h"
#include "util/log.h"
#include "util/version.h"

namespace kelo::computer {
namespace {

constexpr std::string_view kTarget = "kelo_desktop_lib::computer";
constexpr std::size_t kKeyBytes = 32;

bool fill_random(std::array<std::uint8_t, kKeyBytes>& bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void fill_xorshift(std::array<std::uint8_t, kKeyBytes>& bytes) {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  std::uint64_t x =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<nanoseconds>(since).count());
  x ^= static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    b = static_cast<std::uint8_t>(x & 0xFF);
    x ^= x << 17;
  }
}

}  // namespace

std::string new_device_key() {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  if (!fill_random(bytes)) fill_xorshift(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(kKeyBytes * 2);
  for (auto b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0F]);
  }
  return key;
}

std::string ensure_device_key(AppState& state) {
  auto prefs = state.prefs();
  if (prefs.device_key && prefs.device_key->size() >= kKeyBytes) return *prefs.device_key;
  std::string key = new_device_key();
  state.update_prefs([&](prefs::Prefs& p) { p.device_key = key; });
  return key;
}

Json device_body(const prefs::Prefs& prefs, std::string_view key, std::string_view host_name,
                 std::string_view os_version) {
  Json body = Json::object();
  body["app_version"] = std::string(kVersion);
  body["computer_access"] = prefs.computer_access;
  body["data_access"] = prefs.computer_access && prefs.data_access;
  body["device_key"] = key;
  body["name"] = host_name;
  body["os_version"] = os_version;
  body["platform"] = kPlatform;
  return body;
}

api::ApiResult<api::DeviceInfo> check_in(const api::Client& client, const Json& body) {
  return client.post_json<api::DeviceInfo>(api::endpoint::kDevice, body);
}

api::ApiResult<std::vector<Offered>> read_tasks(std::string_view text) {
  auto bad = [](std::string why) {
    return unexpected(api::ApiError::unreachable(fmt::format("unexpected reply: {}", why)));
  };
  auto parsed = json::parse(text);
  if (!parsed) return bad(parsed.error().sentence);
  if (!parsed->is_object())
    return bad(fmt::format("expected an object, got {}", parsed->type_name()));
  const Json* list = nullptr;
  for (const auto& [name, value] : json::members(*parsed)) {
    if (name != "tasks") continue;
    if (list != nullptr) return bad("\"tasks\" given twice");
    list = &value;
  }
  std::vector<Offered> out;
  if (list == nullptr) return out;
  if (!list->is_array())
    return bad(fmt::format("\"tasks\": expected an array, got {}", list->type_name()));
  for (const Json& item : *list) {
    auto task = json::read<api::DeviceTask>(item);
    if (task) {
      out.emplace_back(std::move(task).value());
      continue;
    }
    Unreadable unreadable{std::nullopt, task.error().sentence};
    if (item.is_object()) {
      auto id = item.find("id");
      if (id != item.end() && id->is_string()) unreadable.id = id->get<std::string>();
    }
    out.emplace_back(std::move(unreadable));
  }
  return out;
}

api::ApiResult<std::vector<Offered>> poll(const api::Client& client, std::string_view key) {
  auto response = check_response(
      client.req(api::Method::Get, api::endpoint::device_tasks(key), client.time_limits().task_poll)
          .send());
  if (!response) return unexpected(std::move(response).error());
  // The same cap as every other JSON reply: a server that sends more is not heard to the end.
  auto body = response->read_limited(api::kMaxJsonBytes);
  if (!body) {
    if (body.error().status() == 409) return unexpected(std::move(body).error());  // abandoned
    if (body.error().status() == 413)
      return unexpected(api::ApiError::server(std::string(api::kReplyTooLarge), 413));
    return unexpected(
        api::ApiError::unreachable(fmt::format("unexpected reply: {}", body.error().log_text())));
  }
  return read_tasks(*body);
}

Json report_body(std::string_view key, std::string_view status,
                 const computer_tasks::Outcome* outcome, std::optional<std::string_view> error) {
  Json body = Json::object();
  if (outcome != nullptr) body["data"] = outcome->data ? *outcome->data : Json(nullptr);
  body["device_key"] = key;
  if (error) {
    body["error"] = *error;
  } else if (outcome != nullptr && !outcome->error.empty()) {
    body["error"] = outcome->error;
  }
  if (outcome != nullptr) {
    body["exit_code"] = outcome->exit_code ? Json(*outcome->exit_code) : Json(nullptr);
    body["output"] = outcome->output;
  }
  body["status"] = status;
  return body;
}

bool report(const api::Client& client, std::string_view key, std::string_view id,
            std::string_view status, const computer_tasks::Outcome* outcome,
            std::optional<std::string_view> error) {
  auto sent = check_response(
      client.req(api::Method::Post, api::endpoint::task_report(id), client.time_limits().ordinary)
          .json(report_body(key, status, outcome, error))
          .send());
  if (sent || sent.error().status() == 409) return false;
  log::warn(kTarget, "report task {} ({}): {}", id, status, sent.error().message());
  return true;
}

}  // namespace kelo::computer
