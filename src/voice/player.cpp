#include "voice/player.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <utility>

#include "platform/pulse_session.h"
#include "voice/audio.h"

namespace kelo::player {

namespace {

// ---- decoding from memory ---------------------------------------------------------------------

struct Memory {
  std::span<const std::uint8_t> bytes;
  sf_count_t pos = 0;
};

sf_count_t mem_length(void* user) {
  return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size());
}

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<Memory*>(user);
  auto size = static_cast<sf_count_t>(m->bytes.size());
  sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? size : 0;
  sf_count_t next = base + offset;
  if (next < 0 || next > size) return -1;
  m->pos = next;
  return m->pos;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<Memory*>(user);
  auto size = static_cast<sf_count_t>(m->bytes.size());
  sf_count_t n = std::clamp<sf_count_t>(size - m->pos, 0, std::max<sf_count_t>(count, 0));
  if (n > 0) std::memcpy(ptr, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t mem_tell(void* user) { return static_cast<Memory*>(user)->pos; }

// ---- a playback stream -------------------------------------------------------------------------

constexpr pa_usec_t kBufferUsec = 150 * PA_USEC_PER_MSEC;

class PulseQueue final : public Queue {
 public:
  PulseQueue(std::shared_ptr<platform::pulse::Session> session, int channels)
      : session_(std::move(session)), frame_bytes_(sizeof(float) * channels) {}

  ~PulseQueue() override {
    platform::pulse::Session::Lock lock(*session_);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  Status connect(const std::string& sink, int rate, int channels) {
    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate),
                                 static_cast<std::uint8_t>(channels)};
    if (rate <= 0 || channels <= 0 || channels > static_cast<int>(PA_CHANNELS_MAX) ||
        !pa_sample_spec_valid(&sample_format))
      return fail(pa_strerror(PA_ERR_NOTSUPPORTED));
    platform::pulse::Session::Lock lock(*session_);
    stream_ = pa_stream_new(session_->context(), "Kelo speech", &sample_format, nullptr);
    if (stream_ == nullptr) return fail(session_->error_text());
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_write_callback(stream_, on_write, this);
    // A short buffer: with the server's default of two seconds the device renders that far
    // ahead, and a pause would only be heard two seconds late.
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUsec, &sample_format));
    bool ok = pa_stream_connect_playback(stream_, sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY,
                                         nullptr, nullptr) >= 0 &&
              session_->wait_until(lock,
                                   [&] {
                                     auto s = pa_stream_get_state(stream_);
                                     return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
                                   }) &&
              pa_stream_get_state(stream_) == PA_STREAM_READY;
    if (!ok) return fail(session_->error_text());
    return ok_status();
  }

  void append(std::vector<float> samples) override {
    platform::pulse::Session::Lock lock(*session_);
    if (data_.empty()) {
      data_ = std::move(samples);
    } else {
      data_.insert(data_.end(), samples.begin(), samples.end());
    }
    feed(pa_stream_writable_size(stream_));
  }

  void wait() override {
    platform::pulse::Session::Lock lock(*session_);
    sealed_ = true;
    feed(pa_stream_writable_size(stream_));
    for (;;) {
      if (drained_ || stopped_ || failed_) break;
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) break;
      pa_threaded_mainloop_wait(session_->loop());
    }
  }

  void stop() override {
    platform::pulse::Session::Lock lock(*session_);
    if (stopped_) return;
    stopped_ = true;
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      // Drop what the server holds as well, so the sound ends now and not a buffer later.
      if (auto* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
      if (auto* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
    }
    session_->signal();
  }

  bool pause() override { return set_paused(true); }
  bool resume() override { return set_paused(false); }

 private:
  bool set_paused(bool paused) {
    platform::pulse::Session::Lock lock(*session_);
    if (paused_ == paused || stopped_ || drained_ || failed_) return false;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
    if (auto* op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr))
      pa_operation_unref(op);
    paused_ = paused;
    return true;
  }

  // Under the lock: writes what the server asks for; once everything is written and the queue
  // is sealed, asks the server to tell when it has played it all.
  void feed(std::size_t writable) {
    if (stopped_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    const std::size_t total = data_.size() * sizeof(float);
    while (writable > 0 && written_ < total) {
      std::size_t n = std::min(writable, total - written_);
      n -= n % frame_bytes_;
      if (n == 0) break;
      const auto* from = reinterpret_cast<const std::uint8_t*>(data_.data()) + written_;
      if (pa_stream_write(stream_, from, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        failed_ = true;
        session_->signal();
        return;
      }
      written_ += n;
      writable -= n;
    }
    if (sealed_ && written_ >= total && !drain_asked_) {
      drain_asked_ = true;
      if (auto* op = pa_stream_drain(stream_, on_drained, this)) {
        pa_operation_unref(op);
      } else {
        failed_ = true;
        session_->signal();
      }
    }
  }

  static void on_state(pa_stream*, void* user) noexcept {
    static_cast<PulseQueue*>(user)->session_->signal();
  }
  static void on_write(pa_stream*, std::size_t n, void* user) noexcept {
    static_cast<PulseQueue*>(user)->feed(n);
  }
  static void on_drained(pa_stream*, int, void* user) noexcept {
    auto* q = static_cast<PulseQueue*>(user);
    q->drained_ = true;
    q->session_->signal();
  }

  std::shared_ptr<platform::pulse::Session> session_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_;
  std::vector<float> data_;
  std::size_t written_ = 0;
  bool sealed_ = false;
  bool drain_asked_ = false;
  bool drained_ = false;
  bool stopped_ = false;
  bool failed_ = false;
  bool paused_ = false;
};

bool has_non_space(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
  });
}

void play_chime(std::optional<std::string> device) {
  auto output = open_output(device);
  if (!output) return;
  auto queue = (*output)->queue(kChimeRateHz, 1);
  if (!queue) return;
  (*queue)->append(chime_samples());
  (*queue)->wait();
}

}  // namespace

// ---- decode
// --------------------------------------------------------------------------------------

Result<Decoded> decode(std::span<const std::uint8_t> bytes) {
  Memory memory{bytes, 0};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
  if (file == nullptr) return fail(sf_strerror(nullptr));
  Decoded out;
  out.rate = info.samplerate;
  out.channels = info.channels;
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    return fail("Format not recognised.");
  }
  // The frame count of an MP3 is an estimate: read until nothing more comes back.
  constexpr sf_count_t kChunkFrames = 4096;
  std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) * info.channels);
  for (;;) {
    sf_count_t got = sf_readf_float(file, chunk.data(), kChunkFrames);
    if (got <= 0) break;
    out.samples.insert(out.samples.end(), chunk.begin(),
                       chunk.begin() + static_cast<std::ptrdiff_t>(got * info.channels));
  }
  sf_close(file);
  return out;
}

// ---- output ------------------------------------------------------------------------------------

struct Output::Impl {
  std::shared_ptr<platform::pulse::Session> session;
  std::string sink;    // the server's name
  std::string device;  // the description
};

Output::Output(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Output::~Output() = default;

const std::string& Output::device() const { return impl_->device; }

Result<std::shared_ptr<Queue>> Output::queue(int rate, int channels) {
  auto q = std::make_shared<PulseQueue>(impl_->session, std::max(channels, 1));
  if (auto st = q->connect(impl_->sink, rate, channels); !st)
    return unexpected(std::move(st).error());
  return std::shared_ptr<Queue>(std::move(q));
}

Result<std::unique_ptr<Output>> open_output(const std::optional<std::string>& name) {
  auto connected = platform::pulse::Session::connect();
  if (!connected) return fail(fmt::format("No audio output: {}", connected.error().sentence));
  auto session = std::move(connected).value();

  if (name) {
    if (auto sinks = session->sinks()) {
      std::vector<std::string> names;
      for (const auto& s : *sinks) names.push_back(s.name.value_or(""));
      if (auto i = audio::pick_device(names, name)) {
        const auto& chosen = (*sinks)[*i];
        return std::make_unique<Output>(
            std::make_unique<Output::Impl>(Output::Impl{session, chosen.id, names[*i]}));
      }
    }
  }
  auto defaults = session->defaults();
  if (!defaults) return fail(fmt::format("No audio output: {}", defaults.error().sentence));
  if (!defaults->sink)
    return fail(fmt::format("No audio output: {}", pa_strerror(PA_ERR_NOENTITY)));
  auto sink = session->sink(*defaults->sink);
  if (!sink) return fail(fmt::format("No audio output: {}", sink.error().sentence));
  std::string device = sink->name.value_or("");
  return std::make_unique<Output>(
      std::make_unique<Output::Impl>(Output::Impl{session, sink->id, std::move(device)}));
}

std::vector<float> chime_samples() {
  constexpr float kAmplitude = 0.15f;
  std::vector<float> out;
  auto tone = [&](double hz, int ms) {
    const int n = kChimeRateHz * ms / 1000;
    for (int i = 0; i < n; ++i) {
      double t = static_cast<double>(i) / kChimeRateHz;
      out.push_back(kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t)));
    }
  };
  tone(660.0, 90);
  tone(990.0, 120);
  return out;
}

// ---- player ------------------------------------------------------------------------------------

Player::Player() : shared_(std::make_shared<Shared>()) {}

std::uint64_t Player::reserve() const { return shared_->reservation.fetch_add(1) + 1; }

std::uint64_t Player::reservation() const { return shared_->reservation.load(); }

Status Player::play_reserved(std::span<const std::uint8_t> audio, std::uint64_t number,
                             const std::function<void()>& start) const {
  if (shared_->reservation.load() != number) return ok_status();
  auto decoded = decode(audio);
  if (!decoded) return fail(fmt::format("Couldn't decode audio: {}", decoded.error().sentence));
  auto output = open_output(this->output());
  if (!output) return unexpected(std::move(output).error());
  auto queue = (*output)->queue(decoded->rate, decoded->channels);
  if (!queue) return unexpected(std::move(queue).error());
  std::shared_ptr<Queue> mine = std::move(queue).value();

  {
    std::lock_guard lock(shared_->current_mutex);
    if (shared_->reservation.load() != number) return ok_status();
    mine->append(std::move(decoded->samples));
    shared_->current = mine;  // a queue that was current is let go, not stopped
    if (start) start();
  }
  mine->wait();
  {
    std::lock_guard lock(shared_->current_mutex);
    if (shared_->current == mine) shared_->current.reset();
  }
  return ok_status();
}

void Player::stop() const {
  {
    // Under the lock, so a playback between its checks can never install itself afterwards.
    std::lock_guard lock(shared_->current_mutex);
    shared_->reservation.fetch_add(1);
  }
  stop_current();
}

void Player::stop_current() const {
  std::lock_guard lock(shared_->current_mutex);
  if (auto queue = std::exchange(shared_->current, nullptr)) queue->stop();
}

bool Player::pause_current() const {
  std::lock_guard lock(shared_->current_mutex);
  return shared_->current && shared_->current->pause();
}

bool Player::resume_current() const {
  std::lock_guard lock(shared_->current_mutex);
  return shared_->current && shared_->current->resume();
}

bool Player::is_playing() const {
  std::lock_guard lock(shared_->current_mutex);
  return shared_->current != nullptr;
}

void Player::set_output(const std::optional<std::string>& name) const {
  std::lock_guard lock(shared_->output_mutex);
  shared_->output = name && has_non_space(*name) ? name : std::nullopt;
}

std::optional<std::string> Player::output() const {
  std::lock_guard lock(shared_->output_mutex);
  return shared_->output;
}

void Player::chime() const {
  std::lock_guard lock(shared_->chimes_mutex);
  auto& chimes = shared_->chimes;
  // A finished chime is joined at once; one still sounding stays until its end.
  std::erase_if(chimes, [](const auto& c) { return c.second->load(); });
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([device = output(), done] {
      try {
        play_chime(device);
      } catch (...) {
        // No sound, no error.
      }
      done->store(true);
    });
    chimes.emplace_back(std::move(thread), std::move(done));
  } catch (const std::system_error&) {
    // No thread for the chime: no sound, no error.
  }
}

}  // namespace kelo::player
