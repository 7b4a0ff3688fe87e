#include "client/api.h"

#include <glib.h>

#include "client/checks.h"
#include "client/endpoints.h"
#include "client/text.h"

namespace kelo::api {

// ---- errors ---------------------------------------------------------------------------------

std::string ApiError::message() const {
  struct Visit {
    std::string operator()(const SessionEnded&) const {
      return "Your Kelo session has ended. Please sign in again.";
    }
    std::string operator()(const Server& s) const { return s.message; }
    std::string operator()(const Unreachable&) const {
      return "Can't reach Kelo. Check your connection and try again.";
    }
  };
  return std::visit(Visit{}, kind);
}

std::uint16_t ApiError::status() const {
  if (const auto* s = std::get_if<Server>(&kind)) return s->status;
  return 0;
}

std::string ApiError::log_text() const {
  if (const auto* u = std::get_if<Unreachable>(&kind)) return u->detail;
  return message();
}

namespace {

// The longest server text shown as an error, in characters.
constexpr std::size_t kMaxDetailChars = 300;

bool is_hidden_or_control(gunichar c) {
  // Bidirectional embeddings, overrides, isolates and marks reorder what the person reads; the
  // other invisible format characters (zero-width space, joiners, soft hyphen, tags) hide or
  // split words. All of them but the three marks are category Cf; ALM is listed for clarity.
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
      c == 0x061C)
    return true;
  const GUnicodeType type = g_unichar_type(c);
  return type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT;
}

}  // namespace

std::string readable(std::string_view text) {
  std::string valid = lossy_utf8(text);
  std::string out;
  std::size_t chars = 0;
  for (const char* p = valid.c_str(); *p != '\0' && chars < kMaxDetailChars;
       p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (!is_hidden_or_control(c)) {
      out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    } else {
      continue;
    }
    ++chars;
  }
  return std::string(trim_white_space(out));
}

std::string error_detail(std::uint16_t status, std::string_view body) {
  auto fallback = [&] { return fmt::format("Kelo returned an error ({}).", status); };
  // Only a JSON error's own text is shown: an HTML error page or a proxy's body is not written
  // for the person and could imitate anything.
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return fallback();
  const Json& object = *parsed;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return readable(it->get<std::string>());
  };
  // A blank text says nothing to the user: it counts as absent.
  if (auto detail = text_of("detail"); detail && !detail->empty()) return *detail;
  if (auto error = text_of("error"); error && !error->empty()) return *error;
  auto it = object.find("detail");
  if (it != object.end() && it->is_array())
    return "Kelo couldn't accept this request. Check the entered details and make sure your "
           "desktop app is up to date.";
  return fallback();
}

ApiError sign_in_error(ApiError error) {
  if (error.is_session_ended()) return ApiError::server(std::string(kWrongCredentials), 401);
  return error;
}

// ---- client ---------------------------------------------------------------------------------

std::string join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

Client::Client(std::string base, std::string token)
    : base_(std::move(base)), token_(std::move(token)) {}

Request Client::req(Method method, std::string_view path, std::chrono::milliseconds timeout) const {
  Request::Settings settings;
  settings.method = method;
  settings.url = join(base_, path);
  settings.timeout = timeout;
  settings.token = token_;
  settings.aborts = aborts_;
  settings.still_wanted = still_wanted_;
  return Request(std::move(settings));
}

ApiResult<Json> Client::get_json(std::string_view path, std::chrono::milliseconds timeout) const {
  auto response = check_response(req(Method::Get, path, timeout).send());
  if (!response) return unexpected(std::move(response).error());
  return read_json<Json>(*response);
}

ApiResult<std::string> Client::get_bytes(std::string_view path, std::size_t limit) const {
  auto response = check_response(req(Method::Get, path, limits_.transfer).send());
  if (!response) return unexpected(std::move(response).error());
  return response->read_limited(limit);
}

ApiResult<std::string> Client::post_for_bytes(std::string_view path, const Json& body,
                                              std::size_t limit,
                                              std::chrono::milliseconds timeout) const {
  auto response = check_response(req(Method::Post, path, timeout).json(body).send());
  if (!response) return unexpected(std::move(response).error());
  return response->read_limited(limit);
}

ApiResult<std::monostate> Client::cancel_request(std::string_view id) const {
  auto reply = post_json<Json>(endpoint::cancel_request(id), Json::object());
  if (!reply) return unexpected(std::move(reply).error());
  return std::monostate{};
}

ApiResult<std::string> Client::speak(std::string_view text) const {
  Json body = Json::object();
  body["text"] = std::string(text);
  return post_for_bytes(endpoint::kSpeak, body, kMaxSpeechBytes, limits_.transfer);
}

ApiResult<std::string> Client::voice_preview(const Json& choices) const {
  return post_for_bytes(endpoint::kVoicePreview, choices, kMaxSpeechBytes, limits_.transfer);
}

ApiResult<UserInfo> Client::user_info() const {
  auto response =
      check_response(req(Method::Get, endpoint::kDesktopConfig, limits_.ordinary).send());
  if (!response) return unexpected(std::move(response).error());
  auto config = read_json<DesktopConfig>(*response);
  if (!config) return unexpected(std::move(config).error());
  return to_user_info(std::move(config).value());
}

ApiResult<VoiceTurn> Client::voice_turn(std::string audio, std::string_view request_id, bool speak,
                                        const std::optional<std::string>& conversation_id) const {
  Form form;
  form.push_back({"audio", std::move(audio), "utterance.wav", "audio/wav"});
  form.push_back({"request_id", std::string(request_id), std::nullopt, std::nullopt});
  form.push_back({"speak", speak ? "true" : "false", std::nullopt, std::nullopt});
  if (conversation_id)
    form.push_back({"conversation_id", *conversation_id, std::nullopt, std::nullopt});
  auto response = check_response(
      req(Method::Post, endpoint::kVoiceTurn, limits_.transfer).form(std::move(form)).send());
  if (!response) return unexpected(std::move(response).error());
  return read_json<VoiceTurn>(*response);
}

ApiResult<ChatReply> Client::regenerate(std::string_view conversation_id,
                                        std::string_view request_id) const {
  Json body = Json::object();
  body["message"] = "Rewrite the latest reply";
  body["conversation_id"] = std::string(conversation_id);
  body["request_id"] = std::string(request_id);
  auto response =
      check_response(req(Method::Post, endpoint::kRegenerate, limits_.reply).json(body).send());
  if (!response) return unexpected(std::move(response).error());
  return read_json<ChatReply>(*response);
}

ApiResult<TasksReply> Client::next_tasks(std::string_view device_key) const {
  auto response = check_response(
      req(Method::Get, endpoint::device_tasks(device_key), limits_.task_poll).send());
  if (!response) return unexpected(std::move(response).error());
  return read_json<TasksReply>(*response);
}

}  // namespace kelo::api
