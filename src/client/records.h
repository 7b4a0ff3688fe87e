#pragma once
// The records exchanged with the assistant server and handed on to the page. Each is a plain
// struct with a descriptor (`json::Record<T>`) that fixes its keys, which keys are required,
// which take a default, and which are left out when empty; reading and writing go through
// the one descriptor-driven codec of util/json.h (`json::read<T>`, `json::read_text<T>`,
// `json::write`). Member initialisers are the defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace kelo::api {

// An action the assistant proposes, waiting for the user's approval.
struct PendingAction {
  std::string action_id;
  std::string tool_name;
  std::string summary;
  std::string title;
  std::vector<std::vector<std::string>> lines;
  std::string details;
};

// An item the server saved during a turn.
struct Saved {
  Json id;  // any JSON value, null when absent
  std::string title;
};

// The final reply of a chat turn.
struct ChatReply {
  std::string reply;
  std::optional<std::string> conversation_id;
  std::optional<PendingAction> pending_action;
  std::optional<std::vector<Saved>> saved;  // left out when none
};

// A file attached to a chat message, its content in Base64.
struct Attachment {
  std::string name;
  std::string mime;
  std::string data_b64;
};

// The outcome of a confirmed action.
struct ConfirmReply {
  bool executed = false;
  std::string result;
  std::optional<PendingAction> pending_action;  // a follow-up action
};

// The reply of a spoken turn.
struct VoiceTurn {
  std::string transcript;
  std::string reply;
  std::optional<std::string> conversation_id;
  std::optional<std::string> audio_b64;
  std::optional<PendingAction> pending_action;
  bool end_conversation = false;
  bool sleep = false;
};

// A brief or a news item posted by the server.
struct Notice {
  std::string id;
  std::string kind;
  std::string title;
  std::string text;
  std::string at;  // RFC 3339
  std::optional<std::string> prompt;
  bool speak = false;
  std::int64_t impact = 0;
  std::optional<std::string> url;
};

// What to say aloud for a news notice. Only read.
struct Announcement {
  std::string text;
  std::optional<std::string> conversation_id;
};

// The account's names as the server keeps them. Only read.
struct DesktopConfig {
  std::optional<std::string> agent_name;
  std::optional<std::string> user_name;
};

// The account's names as the page shows them; made only from a DesktopConfig.
struct UserInfo {
  std::string agent_name;
  std::string user_name;
};

// The reply languages of the account.
struct Languages {
  std::vector<std::string> languages;
  std::vector<std::string> options;
  std::uint64_t max = 0;
};

// The session token of a successful sign-in. Only read.
struct TokenReply {
  std::string token;
};

// The server's view of this computer after a check-in. Only read.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::string platform;
  bool computer_access = false;
  bool data_access = false;
  bool online = false;
};

// A task the server asks this computer to run. Only read.
struct DeviceTask {
  std::string id;
  std::string kind;
  Json args;
  std::string reason;
  double created_at = 0;
};

// The reply of the task poll. Only read.
struct TasksReply {
  std::vector<DeviceTask> tasks;
};

// Agent name trimmed ("Kelo" when none or blank); user name trimmed (empty when none).
UserInfo to_user_info(DesktopConfig config);

}  // namespace kelo::api

namespace kelo::news_later {
// The server's sentence about a notice marked for later. Only read.
struct Reply {
  std::string message;
};
}  // namespace kelo::news_later

namespace kelo::json {

template <>
struct Record<api::PendingAction> {
  using R = api::PendingAction;
  static constexpr auto fields = std::tuple{
      field("action_id", &R::action_id),
      field("tool_name", &R::tool_name),
      field("summary", &R::summary, Absent::Default),
      field("title", &R::title, Absent::Default),
      field("lines", &R::lines, Absent::Default),
      field("details", &R::details, Absent::Default),
  };
};

template <>
struct Record<api::Saved> {
  using R = api::Saved;
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Absent::Default),
      field("title", &R::title),
  };
};

template <>
struct Record<api::ChatReply> {
  using R = api::ChatReply;
  static constexpr auto fields = std::tuple{
      field("reply", &R::reply),
      field("conversation_id", &R::conversation_id, Absent::None),
      field("pending_action", &R::pending_action, Absent::None),
      field("saved", &R::saved, Absent::Default, Written::OmitWhenNone),
  };
};

template <>
struct Record<api::Attachment> {
  using R = api::Attachment;
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("mime", &R::mime),
      field("data_b64", &R::data_b64),
  };
};

template <>
struct Record<api::ConfirmReply> {
  using R = api::ConfirmReply;
  static constexpr auto fields = std::tuple{
      field("executed", &R::executed),
      field("result", &R::result),
      field("pending_action", &R::pending_action, Absent::Default),
  };
};

template <>
struct Record<api::VoiceTurn> {
  using R = api::VoiceTurn;
  static constexpr auto fields = std::tuple{
      field("transcript", &R::transcript),
      field("reply", &R::reply),
      field("conversation_id", &R::conversation_id, Absent::None),
      field("audio_b64", &R::audio_b64, Absent::None),
      field("pending_action", &R::pending_action, Absent::None),
      field("end_conversation", &R::end_conversation, Absent::Default),
      field("sleep", &R::sleep, Absent::Default),
  };
};

template <>
struct Record<api::Notice> {
  using R = api::Notice;
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("kind", &R::kind),
      field("title", &R::title),
      field("text", &R::text),
      field("at", &R::at),
      field("prompt", &R::prompt, Absent::Default, Written::OmitWhenNone),
      field("speak", &R::speak, Absent::Default),
      field("impact", &R::impact, Absent::Default),
      field("url", &R::url, Absent::Default, Written::OmitWhenNone),
  };
};

template <>
struct Record<api::Announcement> {
  using R = api::Announcement;
  static constexpr auto fields = std::tuple{
      field("text", &R::text, Absent::Required, Written::Never),
      field("conversation_id", &R::conversation_id, Absent::None, Written::Never),
  };
};

template <>
struct Record<api::DesktopConfig> {
  using R = api::DesktopConfig;
  static constexpr auto fields = std::tuple{
      field("agent_name", &R::agent_name, Absent::Default, Written::Never),
      field("user_name", &R::user_name, Absent::Default, Written::Never),
  };
};

template <>
struct Record<api::UserInfo> {
  using R = api::UserInfo;
  static constexpr auto fields = std::tuple{
      field("agent_name", &R::agent_name),
      field("user_name", &R::user_name),
  };
};

template <>
struct Record<api::Languages> {
  using R = api::Languages;
  static constexpr auto fields = std::tuple{
      field("languages", &R::languages),
      field("options", &R::options),
      field("max", &R::max),
  };
};

template <>
struct Record<api::TokenReply> {
  using R = api::TokenReply;
  static constexpr auto fields =
      std::tuple{field("token", &R::token, Absent::Required, Written::Never)};
};

template <>
struct Record<news_later::Reply> {
  using R = news_later::Reply;
  static constexpr auto fields =
      std::tuple{field("message", &R::message, Absent::Required, Written::Never)};
};

template <>
struct Record<api::DeviceInfo> {
  using R = api::DeviceInfo;
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Absent::Required, Written::Never),
      field("name", &R::name, Absent::Default, Written::Never),
      field("platform", &R::platform, Absent::Default, Written::Never),
      field("computer_access", &R::computer_access, Absent::Default, Written::Never),
      field("data_access", &R::data_access, Absent::Default, Written::Never),
      field("online", &R::online, Absent::Default, Written::Never),
  };
};

template <>
struct Record<api::DeviceTask> {
  using R = api::DeviceTask;
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Absent::Required, Written::Never),
      field("kind", &R::kind, Absent::Required, Written::Never),
      field("args", &R::args, Absent::Default, Written::Never),
      field("reason", &R::reason, Absent::Default, Written::Never),
      field("created_at", &R::created_at, Absent::Default, Written::Never),
  };
};

template <>
struct Record<api::TasksReply> {
  using R = api::TasksReply;
  static constexpr auto fields =
      std::tuple{field("tasks", &R::tasks, Absent::Default, Written::Never)};
};

}  // namespace kelo::json
