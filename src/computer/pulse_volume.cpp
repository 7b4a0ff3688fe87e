#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>

#include "computer/media_desktop.h"
#include "platform/pulse_session.h"
#include "util/text.h"

namespace kelo::media {
namespace {

using platform::pulse::Session;

Refusal unreachable(const Failure& failure) {
  return Refusal{Refusal::Kind::Unreachable, failure.sentence};
}

// Under the lock.
Refusal failure(const Session& session, std::string_view what) {
  return Refusal{Refusal::Kind::NoAnswer, fmt::format("{}: {}", what, session.error_text())};
}

struct Stream {
  std::uint32_t index;
  pa_cvolume volume;
};

struct StreamList {
  const std::vector<std::string>* names;
  std::vector<Stream> streams;
};

bool is_player(const pa_proplist* props, const std::vector<std::string>& names) {
  for (const char* key : {PA_PROP_APPLICATION_NAME, PA_PROP_APPLICATION_PROCESS_BINARY}) {
    const char* value = pa_proplist_gets(props, key);
    if (value == nullptr) continue;
    const std::string v = text::lower(value);
    for (const auto& name : names)
      if (v == text::lower(name)) return true;
  }
  return false;
}

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) noexcept {
  auto* list = static_cast<StreamList*>(data);
  if (eol != 0 || info == nullptr) return;
  if (info->has_volume && info->volume_writable && info->volume.channels > 0 &&
      is_player(info->proplist, *list->names))
    list->streams.push_back(Stream{info->index, info->volume});
}

void on_success(pa_context*, int success, void* data) noexcept {
  *static_cast<bool*>(data) = success != 0;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) noexcept {
  if (eol == 0 && info != nullptr) *static_cast<std::optional<bool>*>(data) = info->mute != 0;
}

pa_cvolume moved(pa_cvolume v, int percent) {
  const auto avg = static_cast<std::int64_t>(pa_cvolume_avg(&v));
  const std::int64_t norm = PA_VOLUME_NORM;
  std::int64_t target = avg + percent * norm / 100;
  // Up to 100 at most (a louder stream is not made louder), down to silence at least.
  if (percent > 0) target = std::min(target, std::max(avg, norm));
  target = std::max<std::int64_t>(target, PA_VOLUME_MUTED);
  const auto t = static_cast<pa_volume_t>(target);
  if (avg == 0) return *pa_cvolume_set(&v, v.channels, t);
  return *pa_cvolume_scale(&v, t);
}

}  // namespace

PulseVolume::PulseVolume(std::vector<std::string> player_names, std::string output)
    : player_names_(std::move(player_names)), output_(std::move(output)) {}

Reply PulseVolume::change_player_volume(int percent) {
  auto connected = Session::connect();
  if (!connected) return unexpected(unreachable(connected.error()));
  Session& s = **connected;
  Session::Lock lock(s);
  StreamList list{&player_names_, {}};
  if (!s.finish(lock, pa_context_get_sink_input_info_list(s.context(), on_sink_input, &list)))
    return unexpected(failure(s, "listing the playing streams"));
  if (list.streams.empty())
    return unexpected(Refusal{Refusal::Kind::NoAnswer, "the player has no sound stream"});
  for (const Stream& stream : list.streams) {
    const pa_cvolume v = moved(stream.volume, percent);
    bool ok = false;
    if (!s.finish(lock, pa_context_set_sink_input_volume(s.context(), stream.index, &v, on_success,
                                                         &ok)) ||
        !ok)
      return unexpected(failure(s, "setting the player's volume"));
  }
  return std::monostate{};
}

Reply PulseVolume::toggle_output_mute() {
  auto connected = Session::connect();
  if (!connected) return unexpected(unreachable(connected.error()));
  Session& s = **connected;
  std::string sink = output_;
  if (sink.empty()) {
    auto defaults = s.defaults();
    if (!defaults)
      return unexpected(Refusal{Refusal::Kind::NoAnswer,
                                "asking for the default output: " + defaults.error().sentence});
    sink = defaults->sink.value_or("");
  }
  if (sink.empty())
    return unexpected(Refusal{Refusal::Kind::NoAnswer, "there is no default output"});
  Session::Lock lock(s);
  std::optional<bool> muted;
  if (!s.finish(lock,
                pa_context_get_sink_info_by_name(s.context(), sink.c_str(), on_sink, &muted)) ||
      !muted)
    return unexpected(failure(s, "reading the output's mute"));
  bool ok = false;
  if (!s.finish(lock, pa_context_set_sink_mute_by_name(s.context(), sink.c_str(), !*muted,
                                                       on_success, &ok)) ||
      !ok)
    return unexpected(failure(s, "setting the output's mute"));
  return std::monostate{};
}

}  // namespace kelo::media
