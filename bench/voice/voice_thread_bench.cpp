// What a person feels of the voice thread:
// - the CPU that listening costs: the voice thread and its microphone together, hands-free,
//   waiting for speech in a quiet room (low noise played into the test speakers, heard by the
//   loopback microphone), as a share of one core;
// - the wake-ups of the voice thread while nothing needs it (push-to-talk, no microphone open),
//   beside those of the 50 ms polling loop it used to run, and the ratio;
// - the time from the end of the user's speech (the frame on which end of turn fires) to the
//   voice turn's request reaching the fake assistant server, on loopback.
// Run it under the test services: scripts/test-env build/<preset>/bench/voice/voice_thread_bench
// [seconds of listening, 60 by default].

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "fake_server/fake_server.h"
#include "fake_subsystems.h"
#include "state/app_state.h"
#include "temp_dir.h"
#include "tools/audio_tools.h"
#include "voice/voice_loop.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Plays `file` into the test speakers in a child process; stopped by its pid.
pid_t play(const std::filesystem::path& file) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("paplay", "paplay", "-d", "kelo_speakers", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

double listening_share(int seconds) {
  kelo::testing::TempDir dir;
  auto noise = dir / "noise.wav";
  kelo::testing::sox(dir.path(), {"-n", "-r", "48000", "-c", "2", noise.string(), "synth",
                                  std::to_string(seconds + 5), "whitenoise", "vol", "0.003"});
  std::shared_ptr<kelo::AppState> state;  // outlives the platform, whose runtime may use it
  kelo::testing::FakePlatform app(dir.path());
  kelo::prefs::Prefs prefs;
  prefs.voice_mode = kelo::modes::VoiceMode::Handsfree;
  state = std::make_shared<kelo::AppState>(app, dir / "state.json", prefs, std::nullopt,
                                           kelo::testing::FakeSubsystems{}.record());
  pid_t player = play(noise);
  std::this_thread::sleep_for(500ms);

  auto loop = std::make_unique<kelo::voice::Loop>(
      *state, kelo::voice::Env::real(*state), kelo::modes::VoiceMode::Handsfree, std::nullopt,
      kelo::player::Player(), std::make_shared<std::atomic<bool>>(true));
  kelo::voice::Loop* raw = loop.get();
  double before = cpu_seconds();
  auto began = Clock::now();
  std::optional<kelo::voice::VoiceThread> thread;
  thread.emplace(std::move(loop));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = cpu_seconds() - before;
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  bool listened = raw->mic_open() && raw->phase() == kelo::voice::Phase::Idle;
  thread.reset();
  kill(player, SIGTERM);
  waitpid(player, nullptr, 0);
  if (!listened)
    std::fprintf(stderr, "warning: the thread was not idle and listening at the end\n");
  return used / wall;
}

// Context switches of the thread named `name` in this process, from /proc: each is one wake-up
// of a sleeping thread (or a preemption, which an idle thread does not suffer).
long switches_of(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line != name) continue;
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string key; status >> key;) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        long n = 0;
        status >> n;
        total += n;
      }
    }
    return total;
  }
  return -1;
}

// Wake-ups per second of a thread that is left alone for `seconds`: the voice thread in
// push-to-talk with nothing to do, and its peer, a thread running the old polling pass (a 50 ms
// wait for frames that never come, then a look at the commands).
std::pair<double, double> idle_wakeups(int seconds) {
  kelo::testing::TempDir dir;
  std::shared_ptr<kelo::AppState> state;  // outlives the platform, whose runtime may use it
  kelo::testing::FakePlatform app(dir.path());
  state = std::make_shared<kelo::AppState>(app, dir / "state.json", kelo::prefs::Prefs{},
                                           std::nullopt, kelo::testing::FakeSubsystems{}.record());
  kelo::voice::Env env = kelo::voice::Env::real(*state);
  env.open_mic =
      [](kelo::voice::Sender<kelo::audio::Frame>,
         const std::optional<std::string>&) -> kelo::Result<std::unique_ptr<kelo::voice::Mic>> {
    return kelo::fail("no microphone in this benchmark");
  };
  std::optional<kelo::voice::VoiceThread> thread;
  thread.emplace(std::make_unique<kelo::voice::Loop>(
      *state, std::move(env), kelo::modes::VoiceMode::Push, std::nullopt, kelo::player::Player(),
      std::make_shared<std::atomic<bool>>(true)));

  auto [tx, rx] = kelo::voice::channel<kelo::audio::Frame>();
  auto [ctx, crx] = kelo::voice::channel<int>();
  std::jthread polling([&rx, &crx](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "bench-polling");
    while (!stop.stop_requested()) {
      (void)crx.try_recv();
      (void)rx.recv_for(50ms);
    }
  });
  std::this_thread::sleep_for(500ms);  // both settled
  long voice_before = switches_of("kelo-voice"), polling_before = switches_of("bench-polling");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long voice = switches_of("kelo-voice") - voice_before;
  long polled = switches_of("bench-polling") - polling_before;
  thread.reset();
  polling.request_stop();
  polling.join();
  return {static_cast<double>(voice) / seconds, static_cast<double>(polled) / seconds};
}

class HandMic final : public kelo::voice::Mic {
 public:
  const std::string& device() const override { return name_; }
  bool failed() const override { return false; }

 private:
  std::string name_ = "bench";
};

std::vector<double> end_to_request_ms(int turns) {
  kelo::testing::TempDir dir;
  kelo::testing::FakeServer server;
  std::mutex mutex;
  std::optional<Clock::time_point> arrived;
  server.set("POST", "/voice/turn", [&](const kelo::testing::Received&) {
    {
      std::lock_guard lock(mutex);
      arrived = Clock::now();
    }
    return kelo::testing::Reply::json(kelo::Json{{"transcript", "x"}, {"reply", "y"}});
  });
  std::shared_ptr<kelo::AppState> state;  // outlives the platform, whose runtime may use it
  kelo::testing::FakePlatform app(dir.path());
  kelo::prefs::Prefs prefs;
  prefs.speak_replies = false;
  state = std::make_shared<kelo::AppState>(app, dir / "state.json", prefs,
                                           kelo::auth::Session{server.url(), "token"},
                                           kelo::testing::FakeSubsystems{}.record());

  kelo::voice::Sender<kelo::audio::Frame> frames;
  kelo::voice::Env env = kelo::voice::Env::real(*state);
  env.open_mic =
      [&](kelo::voice::Sender<kelo::audio::Frame> tx,
          const std::optional<std::string>&) -> kelo::Result<std::unique_ptr<kelo::voice::Mic>> {
    frames = std::move(tx);
    return std::unique_ptr<kelo::voice::Mic>(std::make_unique<HandMic>());
  };
  env.chime = [](const kelo::player::Player&) {};
  kelo::voice::Loop loop(*state, std::move(env), kelo::modes::VoiceMode::Push, std::nullopt,
                         kelo::player::Player(), std::make_shared<std::atomic<bool>>(true));
  kelo::audio::Frame loud(kelo::audio::kFrameSamples), quiet(kelo::audio::kFrameSamples, 5);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 5000 : -5000;

  // About three seconds of speech, as a short request.
  std::vector<double> out;
  for (int t = 0; t < turns; ++t) {
    loop.handle(kelo::voice::StartListening{});
    auto send = [&](const kelo::audio::Frame& f, int n) {
      for (int i = 0; i < n; ++i) {
        (void)frames.send(f);
        if (i % 32 == 31) loop.turn(0ms);
      }
      loop.turn(0ms);
    };
    send(loud, 10 + 90);
    send(quiet, 50);  // the hang after 2.9 s of speech is 1.87 s: 59 frames
    while (loop.phase() == kelo::voice::Phase::Recording) {
      {
        std::lock_guard lock(mutex);
        arrived.reset();
      }
      (void)frames.send(quiet);
      auto fired = Clock::now();
      loop.turn(0ms);
      if (loop.phase() != kelo::voice::Phase::Busy) continue;
      auto deadline = fired + 10s;
      while (Clock::now() < deadline) {
        std::lock_guard lock(mutex);
        if (arrived) break;
      }
      std::lock_guard lock(mutex);
      if (arrived)
        out.push_back(std::chrono::duration<double, std::milli>(*arrived - fired).count());
    }
    loop.handle(kelo::voice::StopSpeaking{});
  }
  app.runtime().drain();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  std::vector<double> latencies = end_to_request_ms(20);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    std::printf(
        "end of turn -> voice turn request at the server: median %.2f ms, max %.2f ms "
        "(%zu turns)\n",
        latencies[latencies.size() / 2], latencies.back(), latencies.size());
  } else {
    std::printf("end of turn -> request: no turn reached the server\n");
  }
  auto [voice, polled] = idle_wakeups(10);
  std::printf(
      "voice thread wake-ups while idle (push-to-talk, no microphone), over 10 s: %.1f/s; "
      "the 50 ms polling loop: %.1f/s; ratio %.3f\n",
      voice, polled, polled > 0 ? voice / polled : 0.0);
  std::printf("listening hands-free for %d s...\n", seconds);
  std::fflush(stdout);
  double share = listening_share(seconds);
  std::printf("voice thread + microphone while listening: %.2f %% of one core\n", share * 100.0);
  return 0;
}
