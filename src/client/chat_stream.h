#pragma once
// The streamed chat reply: `ChatEvents` splits the bytes of one reply into its events as they
// arrive, and `Client::chat_stream` (api.h) drives it over one long request. Pure and
// single-threaded: one ChatEvents per reply, used by the thread that reads it.
//
// An event ends at the first blank line ("\n\n" or "\r\n\r\n", whichever comes first). Its
// lines that begin with exactly "data:" carry the data, joined with "\n" into one JSON value;
// every other line is ignored. The search for a separator resumes where the last one stopped,
// so one large event costs time in proportion to its size, not to the square of it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.h"
#include "util/json.h"

namespace kelo::api {

// The most bytes one reply may send, separators and ignored lines included.
inline constexpr std::uint64_t kMaxStreamBytes = 8'000'000;
inline constexpr std::string_view kStreamTooLarge = "Reply stream is too large.";
inline constexpr std::string_view kRequestUnfinished = "The request could not finish.";
inline constexpr std::string_view kStreamEndedEarly =
    "Reply stream ended early; no action was retried.";

class ChatEvents {
 public:
  // Adds one received chunk; gives the events it completed, in order. Too many bytes in all is
  // {"Reply stream is too large.", 413}; an event that is not UTF-8 or whose data is not JSON
  // is Unreachable, and the events already found in this chunk are dropped with it.
  ApiResult<std::vector<Json>> feed(std::string_view chunk);

  std::uint64_t total() const { return total_; }

 private:
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes at the front of buf_ already searched for a separator
  std::uint64_t total_ = 0;
};

// The error an "error" event stands for: its "detail" made `readable` when that leaves a text
// that is not blank (else "The request could not finish."), its "status" when that is a
// non-negative integer (the low 16 bits; else 502).
ApiError stream_error(const Json& event);

}  // namespace kelo::api
