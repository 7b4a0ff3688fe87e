#pragma once
// The fake server's inner state, shared by the transport (fake_server.cpp) and the default
// script (default_script.cpp).

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fake_server.h"

namespace kelo::testing {

struct FakeServer::Impl {
  explicit Impl(Options o) : options(o) {}

  Options options;
  httplib::Server http;
  int port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<Received> received;
  int disconnects = 0;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued;
  std::map<std::pair<std::string, std::string>, Handler> handlers;

  // State of the default script, under `mutex`.
  struct Conversation {
    std::string id;
    std::string title;
    Json messages = Json::array();
  };
  std::vector<Conversation> conversations;
  std::set<std::string> cancelled;  // request ids whose cancellation arrived
  Json languages = Json::array({"English"});
  Json voice_settings;
  int next_token = 1;
  Json notices = Json::array();  // briefs and news, their times with nanoseconds
  // The release the update store serves (publish_release); none: the store has no newer one.
  struct Release {
    std::string version, package, signature;
  };
  std::optional<Release> release;
  std::vector<Json> offered;           // tasks for the computer's next poll
  int polls_holding = 0;               // task polls waiting for an offered task
  bool poll_released = false;          // the holding polls answer at once, with no task
  Json task_reports = Json::object();  // task id → the report bodies received, in order
  // Tokens the server has answered 401: their sessions are over, and the task poll refuses them
  // from then on, a poll already held included.
  std::set<std::string> ended_tokens;

  void offer_task(Json task);
  // Meetings opened by POST /meetings, by id: the parts received and whether notes were asked.
  struct Meeting {
    std::string title;
    int parts = 0;
    double seconds = 0.0;
    bool finished = false;
  };
  std::map<std::string, Meeting> meetings;

  // Sleeps up to `d`; false when the server is stopping.
  bool sleep(std::chrono::milliseconds d);
  bool is_stopping() const;
  void note_disconnect();

  // Whether the connection `r` came on is still open at the client's end: a request the client
  // gave up on is not handed anything.
  bool still_connected(const Received& r) const;

  Reply default_reply(const Received& r);
  Conversation* find_conversation(const std::string& id);
};

// The token of "Authorization: Bearer TOKEN"; empty when there is none.
std::string bearer_token(const Received& r);
std::string new_uuid();
// Now in RFC 3339 with nine fractional digits, as some servers write it.
std::string now_rfc3339_nanos();
// A brief posted now (its time from now_rfc3339_nanos), not to be spoken.
Json brief_now(std::string id, std::string title, std::string text, int impact);

}  // namespace kelo::testing
