#include "client/chat_stream.h"

#include <glib.h>

#include <algorithm>

#include "client/api.h"
#include "client/checks.h"
#include "client/endpoints.h"
#include "client/text.h"

namespace kelo::api {
namespace {

constexpr std::string_view kLf = "\n\n";
constexpr std::string_view kCrLf = "\r\n\r\n";

bool is_blank_byte(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Valid UTF-8, U+0000 included (GLib's check refuses it).
bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    const std::string_view part = bytes.substr(0, nul);
    if (!g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr)) return false;
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return true;
}

// The joined data of one event's block; empty when it has none.
std::string event_data(std::string_view block) {
  std::string data;
  bool first = true;
  while (!block.empty()) {
    auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5 || line.substr(0, 5) != "data:") continue;
    std::string_view piece = line.substr(5);
    while (!piece.empty() && is_blank_byte(piece.front())) piece.remove_prefix(1);
    if (!first) data += '\n';
    data.append(piece);
    first = false;
  }
  return data;
}

}  // namespace

ApiResult<std::vector<Json>> ChatEvents::feed(std::string_view chunk) {
  total_ += chunk.size();
  if (total_ > kMaxStreamBytes)
    return unexpected(ApiError::server(std::string(kStreamTooLarge), 413));
  buf_.append(chunk);

  std::vector<Json> events;
  std::size_t start = 0;  // the front of what is left; erased once at the end
  for (;;) {
    // A separator may straddle the end of what was searched before: step back three bytes.
    std::size_t from = std::max(start, scanned_ >= 3 ? scanned_ - 3 : 0);
    std::size_t lf = buf_.find(kLf, from);
    std::size_t crlf = buf_.find(kCrLf, from);
    if (lf == std::string::npos && crlf == std::string::npos) {
      scanned_ = buf_.size();
      break;
    }
    std::size_t at = std::min(lf, crlf);
    std::size_t length = at == lf ? kLf.size() : kCrLf.size();
    std::string_view block(buf_.data() + start, at - start);
    start = at + length;
    scanned_ = start;

    if (!is_utf8(block)) return unexpected(ApiError::unreachable("Invalid stream encoding"));
    std::string data = event_data(block);
    if (data.empty()) continue;
    auto value = json::parse(data);
    if (!value) return unexpected(ApiError::unreachable("Invalid stream event"));
    events.push_back(std::move(value).value());
  }
  buf_.erase(0, start);
  scanned_ -= std::min(scanned_, start);
  return events;
}

ApiError stream_error(const Json& event) {
  std::string message(kRequestUnfinished);
  std::uint16_t status = 502;
  if (auto it = event.find("detail"); it != event.end() && it->is_string()) {
    // Cleaned as an HTTP error's text is: the server's words must not reorder or hide on screen.
    std::string detail = readable(it->get_ref<const std::string&>());
    // A blank sentence would tell the user nothing.
    if (!detail.empty()) message = std::move(detail);
  }
  if (auto it = event.find("status"); it != event.end() && it->is_number_integer()) {
    if (it->is_number_unsigned())
      status = static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
    else if (it->get<std::int64_t>() >= 0)
      status = static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF);
  }
  return ApiError::server(std::move(message), status);
}

ApiResult<ChatReply> Client::chat_stream(std::string_view message,
                                         const std::optional<std::string>& conversation_id,
                                         const std::vector<Attachment>& attachments,
                                         const std::vector<std::string>& links,
                                         std::string_view request_id,
                                         const std::function<void(const Json&)>& progress) const {
  Json body = chat_body(message, conversation_id, attachments, links);
  body["request_id"] = std::string(request_id);
  auto response =
      check_response(req(Method::Post, endpoint::kChatStream, limits_.reply).json(body).send());
  if (!response) return unexpected(std::move(response).error());

  ChatEvents events;
  std::optional<ApiResult<ChatReply>> outcome;
  // The events' reader words the stream's own limit; the transfer's is only a backstop.
  auto read = response->read(kMaxStreamBytes + 1024 * 1024, [&](std::string_view piece) {
    auto found = events.feed(piece);
    if (!found) {
      outcome.emplace(unexpected(std::move(found).error()));
      return false;
    }
    for (const Json& event : *found) {
      const Json* type = nullptr;
      if (event.is_object())
        if (auto it = event.find("type"); it != event.end() && it->is_string()) type = &*it;
      if (type != nullptr && *type == "done") {
        auto reply = json::read<ChatReply>(event);
        if (reply)
          outcome.emplace(std::move(reply).value());
        else
          outcome.emplace(unexpected(ApiError::unreachable("Invalid final reply")));
        return false;
      }
      if (type != nullptr && *type == "error") {
        outcome.emplace(unexpected(stream_error(event)));
        return false;
      }
      if (progress) progress(event);
    }
    return true;
  });
  if (outcome) return std::move(*outcome);
  if (!read) return unexpected(std::move(read).error());
  return unexpected(ApiError::unreachable(std::string(kStreamEndedEarly)));
}

}  // namespace kelo::api
