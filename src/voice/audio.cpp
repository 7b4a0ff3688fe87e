#include "voice/audio.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/pulse_session.h"
#include "util/log.h"
#include "util/text.h"
#include "util/threads.h"
#include "voice/resample.h"

namespace kelo::audio {

namespace pulse = platform::pulse;

namespace {

constexpr std::string_view kMicrophone = "microphone";
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;

std::string_view trim(std::string_view s) { return text::trim_white_space(s); }

// The microphones the user can choose: sources that are not monitors and have a name.
std::vector<pulse::DeviceEntry> microphones(std::vector<pulse::DeviceEntry> sources) {
  std::erase_if(sources, [](const auto& e) { return e.is_monitor || !e.name; });
  return sources;
}

std::optional<std::string> description_of(pulse::Session& session,
                                          const std::optional<std::string>& id, bool source) {
  if (!id) return std::nullopt;
  auto entry = source ? session.source(*id) : session.sink(*id);
  if (!entry) return std::nullopt;
  return entry->name;
}

// ---- the capture stream ----------------------------------------------------------------------

// Everything the stream's callbacks touch. Lives on the capture thread until the stream is gone;
// the callbacks run on the sound server connection's thread, with its lock held.
struct StreamState {
  StreamState(pulse::Session& s, std::size_t channels, double rate, std::size_t frame_length,
              voice::Sender<Frame> frames_tx, std::shared_ptr<std::atomic<bool>> failed_flag)
      : session(s),
        resampler(channels, rate),
        framer(frame_length),
        bytes_per_frame(std::max<std::size_t>(channels, 1) * sizeof(float)),
        frames(std::move(frames_tx)),
        failed(std::move(failed_flag)) {}

  pulse::Session& session;
  pa_stream* stream = nullptr;
  resample::Resampler resampler;
  Framer framer;
  std::vector<std::uint8_t> carry;  // bytes of an incomplete sample frame
  std::vector<float> scratch;
  std::vector<std::int16_t> mono;
  std::size_t bytes_per_frame;
  voice::Sender<Frame> frames;
  std::shared_ptr<std::atomic<bool>> failed;
  bool running = false;  // the stream was ready; later failures are errors of a running stream
  bool reported = false;

  // Under the session's lock: no callback runs after this, and the stream is gone.
  void close_stream() {
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(std::exchange(stream, nullptr));
  }
};

void convert_and_send(StreamState& st, const std::uint8_t* data, std::size_t n) {
  // Blocks hold whole sample frames in practice; a split one is kept for the next block so the
  // channels never slip.
  const std::uint8_t* bytes = data;
  std::size_t count = n;
  if (!st.carry.empty()) {
    st.carry.insert(st.carry.end(), data, data + n);
    bytes = st.carry.data();
    count = st.carry.size();
  }
  std::size_t whole = count - count % st.bytes_per_frame;
  st.scratch.resize(whole / sizeof(float));
  if (whole > 0) std::memcpy(st.scratch.data(), bytes, whole);
  std::vector<std::uint8_t> rest(bytes + whole, bytes + count);
  st.carry.swap(rest);

  st.mono.clear();
  st.resampler.push(st.scratch, st.mono);
  for (auto& frame : st.framer.push(st.mono))
    st.frames.send(std::move(frame));  // receiver gone: ignored
}

void on_read(pa_stream* s, std::size_t, void* userdata) noexcept {
  auto& st = *static_cast<StreamState*>(userdata);
  try {
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (data != nullptr) convert_and_send(st, static_cast<const std::uint8_t*>(data), n);
      pa_stream_drop(s);  // a hole (no data) is dropped too
    }
  } catch (...) {
    // Out of memory in the audio callback: this block is lost, the stream goes on.
  }
}

void report_failure(StreamState& st) {
  if (st.reported) return;
  st.reported = true;
  try {
    log::warn(kLogTarget, "audio stream error: {}", st.session.error_text());
  } catch (...) {
  }
  st.failed->store(true);
}

void on_stream_state(pa_stream* s, void* userdata) noexcept {
  auto& st = *static_cast<StreamState*>(userdata);
  auto state = pa_stream_get_state(s);
  // A device that goes away kills the stream (it was opened not to move elsewhere): the same
  // handling as any other stream error.
  if (st.running && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
    report_failure(st);
  st.session.signal();
}

using Answer = Result<std::string>;

// Finds the wanted microphone among the present ones, else the system default (absent: none).
std::optional<pulse::DeviceEntry> input_device(pulse::Session& session,
                                               const std::optional<std::string>& wanted) {
  if (auto sources = session.sources()) {
    auto mics = microphones(std::move(sources).value());
    std::vector<std::string> names;
    for (const auto& m : mics) names.push_back(*m.name);
    if (auto i = pick_device(names, wanted)) return mics[*i];
  }
  auto defaults = session.defaults();
  if (!defaults || !defaults->source) return std::nullopt;
  auto entry = session.source(*defaults->source);
  if (!entry) return std::nullopt;
  return std::move(entry).value();
}

void name_this_thread() { pthread_setname_np(pthread_self(), "kelo-mic"); }

// The body of "kelo-mic": opens, answers once, then only holds the stream until told to stop.
void run_capture(std::optional<std::string> wanted, voice::Sender<Answer> answer,
                 voice::Sender<Frame> frames, std::size_t frame_length,
                 std::shared_ptr<std::atomic<bool>> failed, voice::Receiver<std::monostate> stop) {
  name_this_thread();
  auto connected = pulse::Session::connect();
  if (!connected) {
    answer.send(fail(fmt::format("No {} found.", kMicrophone), connected.error().sentence));
    return;
  }
  pulse::Session& session = **connected;

  auto device = input_device(session, wanted);
  if (!device) {
    answer.send(fail(fmt::format("No {} found.", kMicrophone)));
    return;
  }
  std::string name = device->name.value_or(std::string(kMicrophone));

  // The device's own rate and channels, as float: the sound server converts the sample format
  // (exactly: integers are divided by their full scale), the rate is ours to bring to 16 kHz.
  pa_sample_spec sample_format{
      PA_SAMPLE_FLOAT32NE, device->sample_format.rate,
      static_cast<std::uint8_t>(std::max<int>(device->sample_format.channels, 1))};
  if (!pa_sample_spec_valid(&sample_format)) {
    answer.send(fail(
        fmt::format("The {} is unavailable: {}", kMicrophone, pa_strerror(PA_ERR_NOTSUPPORTED))));
    return;
  }
  pa_channel_map map = device->map;
  if (!pa_channel_map_valid(&map) || map.channels != sample_format.channels)
    pa_channel_map_init_extend(&map, sample_format.channels, PA_CHANNEL_MAP_DEFAULT);

  StreamState st(session, sample_format.channels, static_cast<double>(sample_format.rate),
                 frame_length, std::move(frames), std::move(failed));
  auto open_failed = [&](std::string text) {
    answer.send(fail(fmt::format("Couldn't open the {}: {}", kMicrophone, text)));
  };
  {
    pulse::Session::Lock lock(session);
    st.stream = pa_stream_new(session.context(), "Kelo microphone", &sample_format, &map);
    if (st.stream == nullptr) return open_failed(session.error_text());
    pa_stream_set_state_callback(st.stream, on_stream_state, &st);
    pa_stream_set_read_callback(st.stream, on_read, &st);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Small fragments: the server's default holds audio back for seconds.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_format));
    // Without DONT_MOVE the server would quietly move the stream to another microphone when
    // this one goes away; the owner must hear of the loss instead.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    bool ok = pa_stream_connect_record(st.stream, device->id.c_str(), &attr, flags) >= 0 &&
              session.wait_until(lock,
                                 [&] {
                                   auto s = pa_stream_get_state(st.stream);
                                   return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
                                 }) &&
              pa_stream_get_state(st.stream) == PA_STREAM_READY;
    if (!ok) {
      std::string text = session.error_text();
      st.close_stream();
      return open_failed(text);
    }
    st.running = true;
  }

  answer.send(Answer(name));
  answer.close();
  stop.recv();  // a message, or the handle was dropped

  pulse::Session::Lock lock(session);
  st.close_stream();
}

}  // namespace

// ---- framing ---------------------------------------------------------------------------------

Framer::Framer(std::size_t frame) : frame_(std::max<std::size_t>(frame, 1)) {
  pending_.reserve(2 * frame_);
}

std::vector<Frame> Framer::push(std::span<const std::int16_t> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::vector<Frame> out;
  std::size_t taken = 0;
  while (pending_.size() - taken >= frame_) {
    auto first = pending_.begin() + static_cast<std::ptrdiff_t>(taken);
    out.emplace_back(first, first + static_cast<std::ptrdiff_t>(frame_));
    taken += frame_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  return out;
}

// ---- names -----------------------------------------------------------------------------------

std::string strip_device_number(std::string_view name) {
  auto dash = name.find("- ");
  if (dash == std::string_view::npos || dash == 0) return std::string(name);
  auto number = name.substr(0, dash);
  bool digits =
      std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? std::string(name.substr(dash + 2)) : std::string(name);
}

std::optional<std::size_t> pick_device(const std::vector<std::string>& names,
                                       const std::optional<std::string>& wanted) {
  if (!wanted) return std::nullopt;
  auto t = trim(*wanted);
  if (t.empty() || names.empty()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == t) return i;
  }
  auto bare = strip_device_number(t);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (strip_device_number(names[i]) == bare) return i;
  }
  return std::nullopt;
}

// ---- devices ---------------------------------------------------------------------------------

std::optional<std::string> default_input_name() {
  auto session = pulse::Session::connect();
  if (!session) return std::nullopt;
  auto defaults = (*session)->defaults();
  if (!defaults) return std::nullopt;
  return description_of(**session, defaults->source, true);
}

DeviceList list_devices() {
  threads::blocking_call("listing the sound devices");
  DeviceList list;
  auto session = pulse::Session::connect();
  if (!session) {
    log::info(kLogTarget, "audio devices: {}", session.error().sentence);
    return list;
  }
  pulse::Session& s = **session;
  std::optional<std::string> default_input, default_output;
  if (auto defaults = s.defaults()) {
    default_input = description_of(s, defaults->source, true);
    default_output = description_of(s, defaults->sink, false);
  }
  if (auto sources = s.sources()) {
    for (const auto& mic : microphones(std::move(sources).value()))
      list.inputs.push_back({*mic.name, default_input && *mic.name == *default_input});
  }
  if (auto sinks = s.sinks()) {
    for (const auto& sink : sinks.value()) {
      if (!sink.name) continue;
      list.outputs.push_back({*sink.name, default_output && *sink.name == *default_output});
    }
  }
  return list;
}

// ---- capture ---------------------------------------------------------------------------------

Result<Capture> Capture::open(voice::Sender<Frame> frames, std::size_t frame_length,
                              const std::optional<std::string>& device) {
  auto [stop_tx, stop_rx] = voice::channel<std::monostate>();
  auto [answer_tx, answer_rx] = voice::channel<Answer>();
  auto failed = std::make_shared<std::atomic<bool>>(false);

  std::thread thread;
  try {
    thread =
        std::thread([wanted = device, answer = std::move(answer_tx), frames = std::move(frames),
                     frame_length, failed, stop = std::move(stop_rx)]() mutable noexcept {
          try {
            run_capture(std::move(wanted), std::move(answer), std::move(frames), frame_length,
                        std::move(failed), std::move(stop));
          } catch (const std::exception& e) {
            // Before the answer this reads as "Audio thread stopped."; after it, the stream is
            // closed and the owner sees no more frames.
            log::warn(kLogTarget, "audio stream error: {}", e.what());
          } catch (...) {
          }
        });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }

  auto answer = answer_rx.recv();
  if (!answer || !answer->ok()) {
    thread.join();  // a failed open leaves no thread behind
    if (!answer) return fail("Audio thread stopped.");
    return unexpected(std::move(*answer).error());
  }
  return Capture(std::move(stop_tx), std::move(answer->value()), std::move(failed),
                 std::move(thread));
}

Capture::Capture(voice::Sender<std::monostate> stop, std::string device,
                 std::shared_ptr<std::atomic<bool>> failed, std::thread thread)
    : stop_(std::move(stop)),
      device_(std::move(device)),
      failed_(std::move(failed)),
      thread_(std::move(thread)) {}

Capture& Capture::operator=(Capture&& other) noexcept {
  if (this != &other) {
    close();
    stop_ = std::move(other.stop_);
    device_ = std::move(other.device_);
    failed_ = std::move(other.failed_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Capture::~Capture() { close(); }

void Capture::close() {
  stop_.close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelo::audio
