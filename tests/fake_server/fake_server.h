#pragma once
// A fake assistant server for tests and for trying the application by hand: a real HTTP server
// (cpp-httplib) on 127.0.0.1 with a free port, speaking every endpoint the client uses.
//
// Each request is recorded (method, path, query, headers, body, multipart parts in order) and
// answered by, in this order: a reply queued for its method and path, a reply or handler set for
// them, or the default script, which behaves like a small working server (any e-mail and
// password get a token, the chat stream streams progress and a final reply, conversations are
// kept in memory, speech is a short WAV tone). Replies can be delayed, streamed in pieces with
// gaps, cut off before their end, or trickled until the client goes away, which is counted.
//
// It holds no logic of the client: it is the other side of the contract, written from the
// server's point of view. Thread-safe; the destructor stops the server promptly, also while
// replies are being streamed or delayed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace kelo::testing {

struct ReceivedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

struct Received {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: the path and the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // the query, decoded
  std::string body;                                         // empty for a multipart form
  std::vector<ReceivedPart> parts;                          // in the order sent
  int remote_port = -1;  // the client's end of the connection it came on

  // The first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view key) const;
  // The body parsed as JSON; null when it is not JSON.
  Json json() const;
};

struct Reply {
  enum class End {
    Complete,  // the body ends properly
    Cut,       // the connection is closed where the given pieces end, the body unfinished
    Trickle,   // after the pieces, `trickle` is sent every `gap` until the client goes away
  };

  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // the whole body, unless `pieces` or `next` is given
  std::vector<std::string> pieces;  // sent one by one (chunked), `gap` apart
  std::function<std::optional<std::string>()> next;  // produces pieces until it gives none
  std::chrono::milliseconds delay{0};                // before the status line
  std::chrono::milliseconds gap{0};
  End end = End::Complete;
  std::string trickle = ": still working\n\n";
  // With End::Cut and no pieces: the body is announced with its full length but only this many
  // of its bytes are sent.
  std::size_t cut_after = 0;

  static Reply json(const Json& value, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
  static Reply bytes(std::string body, std::string content_type = "application/octet-stream");
  // Each event as one "data:" block ending in a blank line, `gap` apart.
  static Reply events(const std::vector<Json>& events, std::chrono::milliseconds gap = {});
};

// One event of a streamed chat reply: "data: {json}\n\n".
std::string event_block(const Json& event);

// A short WAV tone (16 kHz, mono, 16-bit): what the fake answers for speech.
std::string tone_wav(std::chrono::milliseconds length = std::chrono::milliseconds(400));

class FakeServer {
 public:
  struct Options {
    std::chrono::milliseconds stream_gap{0};  // between the default chat stream's events
    std::chrono::milliseconds poll_hold{0};   // how long the task poll waits for an offered task
    bool log_requests = false;                // one line per request on stderr
  };

  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const;

  using Handler = std::function<Reply(const Received&)>;
  // Every request to `method` `path` (the path without its query) gets this reply until
  // replaced or reset.
  void set(std::string method, std::string path, Reply reply);
  void set(std::string method, std::string path, Handler handler);
  // The next request to `method` `path` gets this reply, once; queued replies go in order.
  void queue(std::string method, std::string path, Reply reply);
  // Forgets what was set and queued: the default script answers again.
  void reset();

  // The update store's newer release: its manifest names `version` and the package's address
  // on this server, with the package's minisign signature file as `signature`.
  void publish_release(std::string version, std::string package, std::string signature);

  std::vector<Received> received() const;
  std::vector<Received> received(std::string_view path) const;
  std::optional<Received> last(std::string_view path) const;
  // Waits until `count` requests to `path` have been received.
  bool wait_for(std::string_view path, std::size_t count, std::chrono::milliseconds timeout);
  void clear_received();

  // Hands `task` ({"id", "kind", "args", "reason"}, as the server sends it) to the computer's
  // next task poll, which a holding poll answers at once. Over HTTP: POST /desktop/offer.
  // A poll whose client has gone away takes nothing, and one whose token was answered 401 (by
  // any reply: the session is over) is answered 401 itself, held or new.
  void offer_task(Json task);

  // How many replies stopped because the client went away while they were being sent.
  int disconnects() const;
  bool wait_for_disconnects(int count, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::testing
