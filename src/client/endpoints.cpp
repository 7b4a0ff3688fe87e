#include "client/endpoints.h"

#include <fmt/format.h>

#include "client/checks.h"
#include "client/text.h"

namespace kelo::api::endpoint {

std::string cancel_request(std::string_view request_id) {
  return fmt::format("/chat/requests/{}/cancel", path_segment(request_id));
}
std::string cancel_run(std::string_view run_id) {
  return fmt::format("/api/runs/{}/cancel", path_segment(run_id));
}
std::string decline(std::string_view action_id) {
  return fmt::format("/api/activity/{}/decline", path_segment(action_id));
}
std::string conversation_messages(std::string_view conversation_id) {
  return fmt::format("/api/conversations/{}/messages", path_segment(conversation_id));
}
std::string notifications(std::string_view since) {
  return fmt::format("/notifications?since={}", percent_encode(since));
}
std::string news_announce(std::string_view notice_id) {
  return fmt::format("/api/news/{}/announce", path_segment(notice_id));
}
std::string news_status(std::string_view notice_id) {
  return fmt::format("/api/news/{}/status", path_segment(notice_id));
}
std::string voice_options(std::string_view page_token) {
  return fmt::format("/voice/options?page_token={}", percent_encode(page_token));
}
std::string meeting_audio(std::string_view meeting_id) {
  return fmt::format("/meetings/{}/audio", path_segment(meeting_id));
}
std::string meeting_finish(std::string_view meeting_id) {
  return fmt::format("/meetings/{}/finish", path_segment(meeting_id));
}
std::string appearance_icon(std::string_view version) {
  return fmt::format("/appearance/icon?v={}", percent_encode(version));
}
std::string appearance_file(std::string_view name, std::string_view version) {
  return fmt::format("/appearance/files/{}?v={}", path_segment(name), percent_encode(version));
}
std::string device_tasks(std::string_view device_key) {
  return fmt::format("/desktop/tasks?device_key={}&wait=20", percent_encode(device_key));
}
std::string task_report(std::string_view task_id) {
  return fmt::format("/desktop/tasks/{}", path_segment(task_id));
}

}  // namespace kelo::api::endpoint
