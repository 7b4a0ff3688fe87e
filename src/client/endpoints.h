#pragma once
// The assistant server's endpoints: every path the program requests, relative to the server
// address, with its time-limit class. Values that come from outside (ids from the page or the
// server, the page's token, versions, the device key) are percent-encoded into their path
// segment or query value, so that none can reach another endpoint ("../", "?", "#").
//
// | method | path                                   | limit    | caller                      |
// |--------|----------------------------------------|----------|-----------------------------|
// | POST   | /auth/token                            | ordinary | sign-in (no token)          |
// | GET    | /desktop/config                        | ordinary | user info, agent name       |
// | GET    | /desktop/languages                     | ordinary | languages                   |
// | POST   | /desktop/languages                     | ordinary | languages                   |
// | POST   | /chat/stream                           | reply    | chat                        |
// | POST   | /chat/regenerate                       | reply    | regenerate                  |
// | POST   | /confirm                               | ordinary | confirm                     |
// | POST   | /chat/requests/{request id}/cancel     | ordinary | interrupt, replaced request |
// | POST   | /api/runs/{run id}/cancel              | ordinary | stop_run                    |
// | POST   | /api/activity/{action id}/decline      | ordinary | decline                     |
// | GET    | /api/conversations                     | ordinary | conversations               |
// | GET    | /api/conversations/{id}/messages       | ordinary | select_conversation         |
// | GET    | /notifications?since={time}            | ordinary | briefs                      |
// | POST   | /api/news/{notice id}/announce         | ordinary | announce                    |
// | POST   | /api/news/{notice id}/status           | ordinary | news later                  |
// | POST   | /voice/speak                           | transfer | read aloud, announce        |
// | POST   | /voice/turn                            | transfer | voice turn                  |
// | GET    | /voice/options?page_token={token}      | transfer | voice options               |
// | POST   | /voice/settings                        | ordinary | save voice                  |
// | POST   | /voice/preview                         | transfer | voice preview               |
// | POST   | /meetings                              | ordinary | meeting start               |
// | POST   | /meetings/{meeting id}/audio           | transfer | meeting upload              |
// | POST   | /meetings/{meeting id}/finish          | ordinary | meeting end                 |
// | GET    | /appearance                            | ordinary | appearance                  |
// | GET    | /appearance/icon?v={version}           | transfer | appearance icon             |
// | GET    | /appearance/files/{name}?v={version}   | transfer | appearance file             |
// | POST   | /desktop/device                        | ordinary | computer check-in           |
// | GET    | /desktop/tasks?device_key={key}&wait=20| poll     | computer task poll          |
// | POST   | /desktop/tasks/{task id}               | ordinary | computer task report        |

#include <string>
#include <string_view>

namespace kelo::api::endpoint {

inline constexpr std::string_view kAuthToken = "/auth/token";
inline constexpr std::string_view kDesktopConfig = "/desktop/config";
inline constexpr std::string_view kLanguages = "/desktop/languages";
inline constexpr std::string_view kChatStream = "/chat/stream";
inline constexpr std::string_view kRegenerate = "/chat/regenerate";
inline constexpr std::string_view kConfirm = "/confirm";
inline constexpr std::string_view kConversations = "/api/conversations";
inline constexpr std::string_view kSpeak = "/voice/speak";
inline constexpr std::string_view kVoiceTurn = "/voice/turn";
inline constexpr std::string_view kVoiceSettings = "/voice/settings";
inline constexpr std::string_view kVoicePreview = "/voice/preview";
inline constexpr std::string_view kMeetings = "/meetings";
inline constexpr std::string_view kAppearance = "/appearance";
inline constexpr std::string_view kDevice = "/desktop/device";

std::string cancel_request(std::string_view request_id);
std::string cancel_run(std::string_view run_id);
std::string decline(std::string_view action_id);
std::string conversation_messages(std::string_view conversation_id);
std::string notifications(std::string_view since);
std::string news_announce(std::string_view notice_id);
std::string news_status(std::string_view notice_id);
std::string voice_options(std::string_view page_token);  // the key is sent even when empty
std::string meeting_audio(std::string_view meeting_id);
std::string meeting_finish(std::string_view meeting_id);
std::string appearance_icon(std::string_view version);
std::string appearance_file(std::string_view name, std::string_view version);
std::string device_tasks(std::string_view device_key);
std::string task_report(std::string_view task_id);

}  // namespace kelo::api::endpoint
