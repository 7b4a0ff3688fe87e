#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "computer/media_desktop.h"
#include "computer/text.h"

namespace kelo::media {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(5);

// One connection to the sound server, driven on the calling thread with a deadline.
class Session {
 public:
  static Result<std::unique_ptr<Session>, Refusal> open() {
    auto s = std::unique_ptr<Session>(new Session());
    if (s->loop_ == nullptr) return unexpected(Refusal{Refusal::Kind::Unreachable, "no main loop"});
    s->context_ = pa_context_new(pa_mainloop_get_api(s->loop_), "Kelo");
    if (s->context_ == nullptr)
      return unexpected(Refusal{Refusal::Kind::Unreachable, "no context"});
    if (pa_context_connect(s->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return unexpected(
          Refusal{Refusal::Kind::Unreachable, pa_strerror(pa_context_errno(s->context_))});
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool settled = s->run_until([&] {
      state = pa_context_get_state(s->context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled)
      return unexpected(Refusal{Refusal::Kind::Unreachable, "the sound server did not answer"});
    if (state != PA_CONTEXT_READY)
      return unexpected(
          Refusal{Refusal::Kind::Unreachable, pa_strerror(pa_context_errno(s->context_))});
    return s;
  }

  ~Session() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  pa_context* context() { return context_; }

  // Runs the loop until `done` holds; false when the deadline passed or the loop failed.
  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      const auto left = deadline_ - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(usec, 1'000'000))) < 0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
        return false;
    }
    return true;
  }

  // Waits for an operation; false when it did not complete in time.
  bool wait(pa_operation* op) {
    if (op == nullptr) return false;
    const bool finished =
        run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    const bool done = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  Refusal failure(std::string_view what) {
    return Refusal{Refusal::Kind::NoAnswer,
                   fmt::format("{}: {}", what, pa_strerror(pa_context_errno(context_)))};
  }

 private:
  Session() : loop_(pa_mainloop_new()), deadline_(SteadyClock::now() + kTimeout) {}

  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
  SteadyClock::time_point deadline_;
};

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
    const std::string v = computer_tasks::lower(computer_tasks::lossy_utf8(value));
    for (const auto& name : names)
      if (v == computer_tasks::lower(name)) return true;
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

void on_server(pa_context*, const pa_server_info* info, void* data) noexcept {
  if (info != nullptr && info->default_sink_name != nullptr)
    *static_cast<std::string*>(data) = info->default_sink_name;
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
  auto session = Session::open();
  if (!session) return unexpected(std::move(session).error());
  Session& s = **session;
  StreamList list{&player_names_, {}};
  if (!s.wait(pa_context_get_sink_input_info_list(s.context(), on_sink_input, &list)))
    return unexpected(s.failure("listing the playing streams"));
  if (list.streams.empty())
    return unexpected(Refusal{Refusal::Kind::NoAnswer, "the player has no sound stream"});
  for (const Stream& stream : list.streams) {
    const pa_cvolume v = moved(stream.volume, percent);
    bool ok = false;
    if (!s.wait(pa_context_set_sink_input_volume(s.context(), stream.index, &v, on_success, &ok)) ||
        !ok)
      return unexpected(s.failure("setting the player's volume"));
  }
  return std::monostate{};
}

Reply PulseVolume::toggle_output_mute() {
  auto session = Session::open();
  if (!session) return unexpected(std::move(session).error());
  Session& s = **session;
  std::string sink = output_;
  if (sink.empty() && !s.wait(pa_context_get_server_info(s.context(), on_server, &sink)))
    return unexpected(s.failure("asking for the default output"));
  if (sink.empty())
    return unexpected(Refusal{Refusal::Kind::NoAnswer, "there is no default output"});
  std::optional<bool> muted;
  if (!s.wait(pa_context_get_sink_info_by_name(s.context(), sink.c_str(), on_sink, &muted)) ||
      !muted)
    return unexpected(s.failure("reading the output's mute"));
  bool ok = false;
  if (!s.wait(
          pa_context_set_sink_mute_by_name(s.context(), sink.c_str(), !*muted, on_success, &ok)) ||
      !ok)
    return unexpected(s.failure("setting the output's mute"));
  return std::monostate{};
}

}  // namespace kelo::media
