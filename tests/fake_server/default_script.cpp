// The default script of the fake server: a small, working assistant server in memory, so that
// a person can sign in, chat, hear speech and so on, and tests that do not care about a reply
// get a sensible one.

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>

#include "fake_server_impl.h"

namespace kelo::testing {
namespace {

Reply not_found() { return Reply::json(Json{{"detail", "Not found."}}, 404); }

std::string base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

std::string text_or(const Json& body, const char* key, std::string fallback) {
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// A UTC time of the form the client and this server write ("...:SS.fffZ", up to nine digits),
// made comparable as text by padding its fraction to nine digits.
std::string comparable_time(std::string text) {
  if (text.empty() || text.back() != 'Z') return text;
  text.pop_back();
  auto dot = text.find('.');
  if (dot == std::string::npos) {
    text += '.';
    dot = text.size() - 1;
  }
  while (text.size() - dot - 1 < 9) text += '0';
  return text;
}

bool has_bearer(const Received& r) {
  auto auth = r.header("Authorization");
  return auth && auth->size() > 7 && auth->rfind("Bearer ", 0) == 0;
}

Json pending_action() {
  return Json{{"action_id", new_uuid()},
              {"tool_name", "send_email"},
              {"summary", "Send a short e-mail"},
              {"title", "Send e-mail"},
              {"lines", Json::array({Json::array({"To", "team@example.com"}),
                                     Json::array({"Subject", "Hello from Kelo"})})},
              {"details", "This is the fake server: nothing is sent."}};
}

// What a spoken turn carried, for the fake's own record below: the multipart fields and, for a
// 16-bit PCM WAV with the plain 44-byte header, its rate, length, loudest sample and the seconds
// of quiet after its last sample louder than ±1000.
Json voice_turn_record(const Received& r) {
  Json out = Json::object();
  for (const auto& part : r.parts) {
    if (part.name != "audio") {
      out[part.name] = part.data;
      continue;
    }
    const std::string& wav = part.data;
    out["audio_bytes"] = wav.size();
    const bool riff = wav.size() >= 44 && wav.compare(0, 4, "RIFF") == 0 &&
                      wav.compare(8, 4, "WAVE") == 0 && wav.compare(36, 4, "data") == 0;
    out["wav"] = riff;
    if (!riff) continue;
    auto u16 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
             static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8;
    };
    const std::uint32_t rate = u16(24) | u16(26) << 16;
    out["channels"] = u16(22);
    out["rate"] = rate;
    out["bits"] = u16(34);
    int peak = 0;
    std::size_t last_loud = 44;  // the byte after the last sample louder than ±1000
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
      const int level = std::abs(static_cast<int>(static_cast<std::int16_t>(u16(at))));
      peak = std::max(peak, level);
      if (level > 1000) last_loud = at + 2;
    }
    out["peak"] = peak;
    out["seconds"] = rate > 0 ? static_cast<double>(wav.size() - 44) / 2.0 / rate : 0.0;
    out["quiet_at_end"] = rate > 0 ? static_cast<double>(wav.size() - last_loud) / 2.0 / rate : 0.0;
  }
  return out;
}

}  // namespace

FakeServer::Impl::Conversation* FakeServer::Impl::find_conversation(const std::string& id) {
  for (auto& c : conversations)
    if (c.id == id) return &c;
  return nullptr;
}

Reply FakeServer::Impl::default_reply(const Received& r) {
  const std::string& m = r.method;
  const std::string& p = r.path;
  std::smatch match;
  auto is = [&](const char* method, const char* pattern) {
    return m == method && std::regex_match(p, match, std::regex(pattern));
  };

  if (is("POST", "/auth/token")) {
    std::lock_guard lock(mutex);
    return Reply::json(Json{{"token", fmt::format("fake-token-{}", next_token++)}});
  }

  // The update store: a static file store, no sign-in. Its manifest names the published release
  // (any operating system and processor), or there is nothing newer (204).
  if (is("GET", "/storage/v1/object/public/kelo-releases/desktop/updates/[^/]+\\.json")) {
    std::lock_guard lock(mutex);
    if (!release) return Reply::text("", 204);
    std::string host = r.header("Host").value_or("127.0.0.1");
    return Reply::json(
        Json{{"version", release->version},
             {"url", fmt::format("http://{}/releases/kelo-{}.tar", host, release->version)},
             {"signature", release->signature}});
  }
  if (is("GET", "/releases/kelo-([^/]+)\\.tar")) {
    std::lock_guard lock(mutex);
    if (!release || release->version != match[1].str()) return not_found();
    return Reply::bytes(release->package, "application/x-tar");
  }

  Json body = r.json();

  // The fake's own control, not part of the real server and open without a token: tasks
  // offered here are handed out by the computer's next task poll (below).
  if (is("POST", "/desktop/offer")) {
    Json task = body.is_object() ? body : Json::object();
    if (!task.contains("id")) task["id"] = new_uuid();
    if (!task.contains("kind")) task["kind"] = "system_info";
    if (!task.contains("reason")) task["reason"] = "";
    offer_task(task);
    return Reply::json(task);
  }
  if (is("GET", "/desktop/offer")) {
    std::lock_guard lock(mutex);
    Json tasks = Json::array();
    for (const auto& t : offered) tasks.push_back(t);
    return Reply::json(Json{{"waiting", tasks}, {"reports", task_reports}});
  }
  // The fake's own steering, open without a token like the offer list: the requests to a
  // method and path get the reply given, once (queued, in order) or every time until
  // POST /fake/reset. {"method", "path", "once", "status", and one of "json" (a JSON body),
  // "text" or "base64" (bytes), with "content_type"}.
  if (is("POST", "/fake/reply")) {
    if (!body.is_object() || !body.contains("method") || !body.contains("path"))
      return Reply::json(Json{{"detail", "A reply needs a method and a path."}}, 400);
    Reply reply;
    reply.status = body.value("status", 200);
    if (body.contains("json")) {
      reply.body = body["json"].dump();
    } else if (body.contains("base64")) {
      gsize length = 0;
      guchar* bytes = g_base64_decode(body.value("base64", std::string()).c_str(), &length);
      reply.body.assign(reinterpret_cast<const char*>(bytes), length);
      g_free(bytes);
      reply.content_type = "application/octet-stream";
    } else {
      reply.body = body.value("text", std::string());
      reply.content_type = "text/plain";
    }
    if (body.contains("content_type")) reply.content_type = body["content_type"].get<std::string>();
    std::pair key{body["method"].get<std::string>(), body["path"].get<std::string>()};
    std::lock_guard lock(mutex);
    if (body.value("once", false))
      queued[key].push_back(std::move(reply));
    else
      handlers[key] = [reply = std::move(reply)](const Received&) { return reply; };
    // A task poll held open would keep the new reply from the computer until the hold ends:
    // it answers now, so the next poll gets it.
    if (key.second == "/desktop/tasks" && polls_holding > 0) {
      poll_released = true;
      changed.notify_all();
    }
    return Reply::json(Json{{"ok", true}});
  }
  if (is("POST", "/fake/reset")) {
    std::lock_guard lock(mutex);
    handlers.clear();
    queued.clear();
    return Reply::json(Json{{"ok", true}});
  }
  // The fake's own record of the voice side, open without a token like the offer list: the
  // spoken turns received (what each carried), the texts asked to be read aloud and the voice
  // choices asked to be previewed, in order.
  if (is("GET", "/voice/heard")) {
    std::lock_guard lock(mutex);
    Json turns = Json::array();
    Json spoken = Json::array();
    Json previews = Json::array();
    for (const auto& q : received) {
      if (q.method != "POST") continue;
      if (q.path == "/voice/turn") turns.push_back(voice_turn_record(q));
      if (q.path == "/voice/speak") spoken.push_back(text_or(q.json(), "text", ""));
      if (q.path == "/voice/preview") previews.push_back(q.json());
    }
    return Reply::json(Json{{"turns", turns}, {"spoken", spoken}, {"previews", previews}});
  }
  // Also the fake's own, open without a token: the meetings that reached the server.
  if (is("GET", "/meetings")) {
    std::lock_guard lock(mutex);
    Json list = Json::array();
    for (const auto& [id, meeting] : meetings)
      list.push_back(Json{{"id", id},
                          {"title", meeting.title},
                          {"parts", meeting.parts},
                          {"seconds", meeting.seconds},
                          {"finished", meeting.finished}});
    return Reply::json(list);
  }
  // The fake's own record of what reached it, open without a token, for checks from outside
  // the process: the requests received on paths that begin with the one asked for, oldest
  // first, each as its method, its path and its JSON body (null when not JSON).
  // GET /received?path=/chat/stream
  if (is("GET", "/received")) {
    const std::string wanted = r.param("path").value_or("");
    Json seen = Json::array();
    std::lock_guard lock(mutex);
    for (const auto& got : received)
      if (!wanted.empty() && got.path.rfind(wanted, 0) == 0)
        seen.push_back(Json{{"method", got.method}, {"path", got.path}, {"body", got.json()}});
    return Reply::json(seen);
  }
  if (!has_bearer(r)) return Reply::json(Json{{"detail", "Not signed in."}}, 401);

  if (is("GET", "/desktop/config"))
    return Reply::json(Json{{"agent_name", "Kelo"}, {"user_name", "Tester"}});

  if (is("GET", "/desktop/languages") || is("POST", "/desktop/languages")) {
    std::lock_guard lock(mutex);
    if (m == "POST" && body.is_object() && body.contains("languages") &&
        body["languages"].is_array())
      languages = body["languages"];
    return Reply::json(Json{{"languages", languages},
                            {"options", Json::array({"English", "German", "French", "Spanish"})},
                            {"max", 3}});
  }

  if (is("POST", "/chat/stream")) {
    std::string message = text_or(body, "message", "");
    std::string request_id = text_or(body, "request_id", "");
    std::string conversation = text_or(body, "conversation_id", "");
    std::vector<Json> events;
    {
      std::lock_guard lock(mutex);
      if (conversation.empty() || find_conversation(conversation) == nullptr) {
        conversation = conversation.empty() ? new_uuid() : conversation;
        std::string title = message.substr(0, 40);
        conversations.push_back(
            {conversation, title.empty() ? "Conversation" : title, Json::array()});
        events.push_back(Json{{"type", "conversation"}, {"conversation_id", conversation}});
      }
    }
    std::string reply = fmt::format("You said: {}", message);
    events.push_back(Json{{"type", "status"}, {"text", "Thinking\u2026"}});
    if (message.find("brief") != std::string::npos) {
      // Posted now; the desktop's next brief pass finds it.
      std::lock_guard lock(mutex);
      notices.push_back(
          brief_now(new_uuid(), "A brief you asked for", fmt::format("You wrote: {}", message), 1));
    }
    std::size_t start = 0;
    while (start < reply.size()) {
      std::size_t space = reply.find(' ', start);
      std::size_t end = space == std::string::npos ? reply.size() : space + 1;
      events.push_back(Json{{"type", "text"}, {"delta", reply.substr(start, end - start)}});
      start = end;
    }
    if (message.find("error") != std::string::npos) {
      // Some progress, then the turn fails.
      events.resize(std::min<std::size_t>(events.size(), 3));
      events.push_back(Json{{"type", "error"},
                            {"detail", "The fake server was asked to fail this reply."},
                            {"status", 500}});
    }
    Json done{{"type", "done"},
              {"reply", reply},
              {"conversation_id", conversation},
              {"pending_action",
               message.find("action") != std::string::npos ? pending_action() : Json(nullptr)}};
    if (events.back().value("type", "") != "error") events.push_back(done);

    auto state = std::make_shared<std::size_t>(0);
    Reply out;
    out.content_type = "text/event-stream";
    out.gap = options.stream_gap;
    out.next = [this, events, state, request_id, conversation, message, reply,
                finished = false]() mutable -> std::optional<std::string> {
      if (finished || *state >= events.size()) return std::nullopt;
      {
        std::lock_guard lock(mutex);
        if (!request_id.empty() && cancelled.count(request_id) > 0) {
          finished = true;
          return event_block(Json{{"type", "error"}, {"detail", "Stopped."}, {"status", 409}});
        }
        if (*state + 1 == events.size()) {
          if (auto* c = find_conversation(conversation)) {
            c->messages.push_back(Json{{"role", "user"}, {"content", message}});
            c->messages.push_back(Json{{"role", "assistant"}, {"content", reply}});
          }
        }
      }
      return event_block(events[(*state)++]);
    };
    return out;
  }

  if (is("POST", "/chat/regenerate")) {
    std::string conversation = text_or(body, "conversation_id", "");
    return Reply::json(Json{{"reply", "Here is another way to put it."},
                            {"conversation_id", conversation},
                            {"pending_action", nullptr}});
  }

  if (is("POST", "/confirm"))
    return Reply::json(Json{{"executed", true}, {"result", "Done."}, {"pending_action", nullptr}});

  if (is("POST", "/chat/requests/([^/]+)/cancel")) {
    std::lock_guard lock(mutex);
    cancelled.insert(match[1].str());
    return Reply::json(Json{{"ok", true}});
  }
  if (is("POST", "/api/runs/([^/]+)/cancel"))
    return Reply::json(Json{{"ok", true}, {"run_id", match[1].str()}});
  if (is("POST", "/api/activity/([^/]+)/decline")) return Reply::json(Json{{"ok", true}});

  if (is("GET", "/api/conversations")) {
    std::lock_guard lock(mutex);
    Json list = Json::array();
    for (auto it = conversations.rbegin(); it != conversations.rend(); ++it)
      list.push_back(Json{{"id", it->id}, {"title", it->title}});
    return Reply::json(Json{{"conversations", list}});
  }
  if (is("GET", "/api/conversations/([^/]+)/messages")) {
    std::lock_guard lock(mutex);
    if (auto* c = find_conversation(match[1].str()))
      return Reply::json(Json{{"messages", c->messages}});
    return Reply::json(Json{{"detail", "Conversation not found."}}, 404);
  }

  if (is("GET", "/notifications")) {
    // Compared at full precision, as a server keeping nanoseconds would.
    const std::string since = comparable_time(r.param("since").value_or(""));
    Json later = Json::array();
    std::lock_guard lock(mutex);
    for (const auto& n : notices)
      if (comparable_time(n["at"].get<std::string>()) > since) later.push_back(n);
    return Reply::json(later);
  }
  if (is("POST", "/api/news/([^/]+)/announce"))
    return Reply::json(Json{{"text", "Here is the news."},
                            {"conversation_id", body.is_object() && body.contains("conversation_id")
                                                    ? body["conversation_id"]
                                                    : Json(nullptr)}});
  if (is("POST", "/api/news/([^/]+)/status"))
    return Reply::json(Json{{"message", "I'll bring this up later."}});

  // Read-aloud plays for a while, so its controls can be seen (and pressed) while it plays.
  if (is("POST", "/voice/speak"))
    return Reply::bytes(tone_wav(std::chrono::seconds(2)), "audio/wav");
  if (is("POST", "/voice/preview")) return Reply::bytes(tone_wav(), "audio/wav");
  if (is("POST", "/voice/turn")) {
    std::size_t audio = 0;
    bool speak = false;
    std::optional<std::string> conversation;
    for (const auto& part : r.parts) {
      if (part.name == "audio") audio = part.data.size();
      if (part.name == "speak") speak = part.data == "true";
      if (part.name == "conversation_id") conversation = part.data;
    }
    return Reply::json(
        Json{{"transcript", fmt::format("({} bytes of audio)", audio)},
             {"reply", "I heard you."},
             {"conversation_id", conversation ? Json(*conversation) : Json(new_uuid())},
             {"audio_b64", speak ? Json(base64(tone_wav())) : Json(nullptr)},
             {"pending_action", nullptr},
             {"end_conversation", false},
             {"sleep", false}});
  }
  if (is("GET", "/voice/options")) {
    std::lock_guard lock(mutex);
    return Reply::json(Json{
        {"agent_name", "Kelo"},
        {"is_admin", false},
        {"elevenlabs_available", false},
        {"openai_available", true},
        {"settings", voice_settings},
        {"current",
         Json{{"provider", "openai"}, {"voice", voice_settings.value("tts_voice", "alloy")}}},
        {"voices", Json::array()},
        {"saved_voice", nullptr},
        {"next_page_token", nullptr},
        {"openai_voices",
         Json::array({Json{{"id", "alloy"}, {"name", "Alloy"}, {"description", "Even and clear"}},
                      Json{{"id", "verse"}, {"name", "Verse"}, {"description", "Warm"}}})},
        {"models", Json::array()},
        {"error", nullptr}});
  }
  if (is("POST", "/voice/settings")) {
    std::lock_guard lock(mutex);
    if (body.is_object())
      for (auto it = body.begin(); it != body.end(); ++it) voice_settings[it.key()] = it.value();
    return Reply::json(voice_settings);
  }

  if (is("POST", "/meetings")) {
    if (!body.is_object() || body.value("recording_consent", Json(false)) != Json(true))
      return Reply::json(Json{{"detail", "Everyone must agree to the recording first."}}, 422);
    std::string title = text_or(body, "title", "");
    if (title.empty()) title = "Meeting";
    std::string id = new_uuid();
    std::lock_guard lock(mutex);
    meetings[id] = Meeting{title};
    return Reply::json(Json{{"id", id}, {"title", title}});
  }
  if (is("POST", "/meetings/([^/]+)/audio")) {
    const ReceivedPart* audio = nullptr;
    std::string source;
    std::string offset;
    for (const auto& part : r.parts) {
      if (part.name == "audio") audio = &part;
      if (part.name == "source") source = part.data;
      if (part.name == "offset_s") offset = part.data;
    }
    bool valid = audio != nullptr && audio->content_type == "audio/wav" &&
                 audio->data.size() >= 44 && audio->data.compare(0, 4, "RIFF") == 0 &&
                 (source == "mic" || source == "system") &&
                 std::regex_match(offset, std::regex("[0-9]+\\.[0-9]"));
    std::lock_guard lock(mutex);
    auto it = meetings.find(match[1].str());
    if (it == meetings.end()) return Reply::json(Json{{"detail", "Meeting not found."}}, 404);
    if (it->second.finished) return Reply::json(Json{{"detail", "This meeting has ended."}}, 409);
    if (!valid) return Reply::json(Json{{"detail", "That audio part can't be read."}}, 422);
    ++it->second.parts;
    it->second.seconds += static_cast<double>(audio->data.size() - 44) / 32000.0;
    return Reply::json(Json{{"ok", true}});
  }
  if (is("POST", "/meetings/([^/]+)/finish")) {
    std::lock_guard lock(mutex);
    auto it = meetings.find(match[1].str());
    if (it == meetings.end()) return Reply::json(Json{{"detail", "Meeting not found."}}, 404);
    it->second.finished = true;
    // The notes arrive the way the server's other writing does: as a brief the desktop's next
    // pass picks up.
    notices.push_back(
        brief_now(new_uuid(), fmt::format("Meeting notes: {}", it->second.title),
                  fmt::format("Notes of \"{}\": {} part(s), {:.0f} s of audio. This is the fake "
                              "server, so there is nothing more to say.",
                              it->second.title, it->second.parts, it->second.seconds),
                  1));
    return Reply::json(Json{{"ok", true}, {"parts", it->second.parts}});
  }

  if (is("GET", "/appearance"))
    return Reply::json(Json{{"character", nullptr}, {"icon", nullptr}, {"theme", nullptr}});
  // A version's icon and character files: bytes that name what was asked for.
  if (is("GET", "/appearance/icon"))
    return Reply::bytes("icon " + r.param("v").value_or(""), "image/png");
  if (is("GET", "/appearance/files/([^/]+)"))
    return Reply::bytes("file " + match[1].str() + " " + r.param("v").value_or(""));

  if (is("POST", "/desktop/device"))
    return Reply::json(
        Json{{"id", "fake-device"},
             {"name", text_or(body, "name", "")},
             {"platform", text_or(body, "platform", "")},
             {"computer_access", body.is_object() && body.value("computer_access", false)},
             {"data_access", body.is_object() && body.value("data_access", false)},
             {"online", true}});
  if (is("GET", "/desktop/tasks")) {
    const std::string token = bearer_token(r);
    std::unique_lock lock(mutex);
    auto ended = [&] { return ended_tokens.count(token) > 0; };
    auto refused = [] { return Reply::json(Json{{"detail", "Not signed in."}}, 401); };
    if (ended()) return refused();
    ++polls_holding;
    bool abandoned = false;
    changed.wait_for(lock, options.poll_hold, [&] {
      if (stopping || poll_released || ended()) return true;
      if (offered.empty()) return false;
      // A poll the client has given up on leaves the tasks to its next one.
      abandoned = !still_connected(r);
      return true;
    });
    if (--polls_holding == 0) poll_released = false;
    if (stopping) return Reply::json(Json{{"tasks", Json::array()}}, 503);
    if (ended()) return refused();
    Json tasks = Json::array();
    if (abandoned) return Reply::json(Json{{"tasks", tasks}});
    for (auto& t : offered) tasks.push_back(std::move(t));
    offered.clear();
    return Reply::json(Json{{"tasks", tasks}});
  }
  if (is("POST", "/desktop/tasks/([^/]+)")) {
    std::lock_guard lock(mutex);
    task_reports[match[1].str()].push_back(body);
    return Reply::json(Json{{"ok", true}});
  }

  return not_found();
}

}  // namespace kelo::testing
