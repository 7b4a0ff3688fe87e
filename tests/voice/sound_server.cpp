#include "sound_server.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/timeval.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tools/audio_tools.h"

namespace kelo::testing {

bool sound_server_reachable() { return run_program({"pactl", "info"}) == 0; }

void feed_pipe_mic(const std::vector<std::int16_t>& samples) {
  const char* fifo = std::getenv("KELO_TEST_PIPE_MIC");
  ASSERT_NE(fifo, nullptr) << "run under scripts/test-env";
  int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kChunk = 1024;  // 64 ms
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, samples.size() - at);
    const auto* bytes = reinterpret_cast<const char*>(samples.data() + at);
    std::size_t left = n * sizeof(std::int16_t);
    while (left > 0) {
      ssize_t w = ::write(fd, bytes, left);
      if (w <= 0) break;
      bytes += w;
      left -= static_cast<std::size_t>(w);
    }
    next += std::chrono::milliseconds(64);
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
}

namespace {

// The sound server reads the pipe microphone's FIFO only while someone records from it, so what an
// earlier test wrote and nobody heard waits there and would open the next recording.
void discard_pipe_mic_leftovers() {
  const char* fifo = std::getenv("KELO_TEST_PIPE_MIC");
  if (fifo == nullptr) return;
  int fd = ::open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

}  // namespace

SoundLock::SoundLock() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  auto path = std::filesystem::path(dir != nullptr ? dir : "/tmp") / "kelo-sound-tests.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  while (flock(fd_, LOCK_EX) != 0) {
  }
  discard_pipe_mic_leftovers();
}

SoundLock::~SoundLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

PulseModule::PulseModule(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl", "load-module"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run_program(argv, &out) != 0) throw std::runtime_error("pactl load-module failed");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  index_ = out;
}

PulseModule::~PulseModule() { unload(); }

void PulseModule::unload() {
  if (!index_) return;
  run_program({"pactl", "unload-module", *index_});
  index_.reset();
}

Recorder::Recorder(const std::string& source) {
  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize =
      static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &sample_format));
  int error = 0;
  simple_ = pa_simple_new(nullptr, "kelo-test", PA_STREAM_RECORD, source.c_str(), "recorder",
                          &sample_format, nullptr, &attr, &error);
  if (simple_ == nullptr) throw std::runtime_error(std::string("recorder: ") + pa_strerror(error));
  thread_ = std::thread([this] {
    std::vector<float> chunk(kRate / 100);
    while (!stopping_) {
      int err = 0;
      if (pa_simple_read(simple_, chunk.data(), chunk.size() * sizeof(float), &err) < 0) break;
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), chunk.begin(), chunk.end());
    }
  });
  // An idle null sink sleeps for up to two seconds before it notices a new stream; until the
  // first audio arrives, whatever is played would be rendered late. Tests start after that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (snapshot().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Recorder::~Recorder() { stop(); }

std::vector<float> Recorder::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (simple_ != nullptr) {
    pa_simple_free(simple_);
    simple_ = nullptr;
  }
  std::lock_guard lock(mutex_);
  return std::move(samples_);
}

std::vector<float> Recorder::snapshot() {
  std::lock_guard lock(mutex_);
  return samples_;
}

void Recorder::wait_until_played(std::chrono::milliseconds quiet,
                                 std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const auto quiet_samples = static_cast<std::size_t>(quiet.count()) * kRate / 1000;
  while (std::chrono::steady_clock::now() < deadline) {
    auto heard = snapshot();
    if (heard.size() > quiet_samples && loud_ms(heard, kRate) > 0.0 &&
        loud_ms(std::span<const float>(heard).last(quiet_samples), kRate) == 0.0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {
template <class F>
void for_loud_windows(std::span<const float> samples, int rate, float rms, F f) {
  const std::size_t window = static_cast<std::size_t>(rate / 100);
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + window; ++i) sum += samples[i] * samples[i];
    if (std::sqrt(sum / static_cast<double>(window)) > rms) f(samples.subspan(at, window));
  }
}
}  // namespace

double loud_ms(std::span<const float> samples, int rate, float rms) {
  double ms = 0.0;
  for_loud_windows(samples, rate, rms, [&](auto) { ms += 10.0; });
  return ms;
}

double tone_hz(std::span<const float> samples, int rate, float rms) {
  double crossings = 0.0, seconds = 0.0;
  for_loud_windows(samples, rate, rms, [&](std::span<const float> w) {
    for (std::size_t i = 1; i < w.size(); ++i)
      if ((w[i - 1] < 0.0f) != (w[i] < 0.0f)) crossings += 1.0;
    seconds += static_cast<double>(w.size()) / rate;
  });
  return seconds > 0.0 ? crossings / seconds / 2.0 : 0.0;
}

}  // namespace kelo::testing
