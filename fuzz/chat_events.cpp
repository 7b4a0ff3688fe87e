// The chat stream's event framing: whatever the bytes and however the network cuts them, the
// events found are the same as when the whole reply arrives at once, and a failure is the same
// failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "client/chat_stream.h"

namespace {

namespace api = kelo::api;
using kelo::Json;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<Json> events;
  bool failed = false;
  std::uint16_t status = 0;
};

// Feeds `text` in pieces that end at each of `cuts`, stopping at the first failure.
Outcome feed(std::string_view text, const std::vector<std::size_t>& cuts) {
  api::ChatEvents framing;
  Outcome out;
  std::size_t from = 0;
  auto piece = [&](std::size_t to) {
    auto events = framing.feed(text.substr(from, to - from));
    from = to;
    if (!events) {
      out.failed = true;
      out.status = events.error().status();
      return false;
    }
    for (auto& e : *events) out.events.push_back(std::move(e));
    return true;
  };
  for (std::size_t cut : cuts)
    if (cut > from && cut <= text.size() && !piece(cut)) return out;
  if (from < text.size()) piece(text.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose where the reply is cut; the rest is the reply.
  const std::size_t stride = 1 + data[0] % 64;
  const std::size_t offset = data[1] % 7;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = feed(text, {});
  std::vector<std::size_t> cuts;
  for (std::size_t at = offset; at < text.size(); at += stride) cuts.push_back(at);
  const Outcome pieces = feed(text, cuts);

  require(whole.failed == pieces.failed);
  if (whole.failed) {
    require(whole.status == pieces.status);
    // A failing chunk drops the events already found in it: one chunk gives none at all.
    require(whole.events.empty());
  } else {
    require(whole.events == pieces.events);
  }
  return 0;
}
