// The JSON reader and the record descriptors: whatever the bytes, no crash; a document that is
// read dumps to text that reads back as the same value; a record the client writes (an
// attachment) writes and reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/records.h"
#include "util/json.h"

namespace {

using kelo::Json;
namespace json = kelo::json;

void require(bool ok) {
  if (!ok) std::abort();
}

// Records that the client only reads need not write back whole: they are only read.
template <class T>
void read_only(const Json& value) {
  (void)json::read<T>(value);
}

template <class T>
void round_trip(const Json& value) {
  auto record = json::read<T>(value);
  if (!record) return;
  Json written = json::write(*record);
  auto again = json::read<T>(written);
  require(again.ok());
  require(json::write(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (!parsed) return 0;
  auto again = json::parse(json::dump(*parsed));
  require(again.ok());
  require(*again == *parsed || json::dump(*again) == json::dump(*parsed));

  round_trip<kelo::api::Attachment>(*parsed);
  read_only<kelo::api::ChatReply>(*parsed);
  read_only<kelo::api::Notice>(*parsed);
  read_only<kelo::api::VoiceTurn>(*parsed);
  read_only<kelo::api::UserInfo>(*parsed);
  read_only<kelo::api::TasksReply>(*parsed);
  read_only<kelo::api::DeviceInfo>(*parsed);
  return 0;
}
