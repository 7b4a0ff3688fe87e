#include "voice/voice_loop.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/platform.h"
#include "state/app_state.h"
#include "state/modes.h"
#include "state/requests.h"
#include "util/log.h"
#include "voice/worker.h"

namespace kelo::voice {

namespace {

using modes::Rest;
using modes::VoiceMode;

constexpr std::size_t kTurnReserveSamples = 128000;  // 8 s

class CaptureMic final : public Mic {
 public:
  explicit CaptureMic(audio::Capture capture) : capture_(std::move(capture)) {}
  const std::string& device() const override { return capture_.device(); }
  bool failed() const override { return capture_.failed(); }

 private:
  audio::Capture capture_;
};

Json listen_payload(std::string_view state) {
  Json payload = Json::object();
  payload["state"] = std::string(state);
  payload["detail"] = nullptr;
  return payload;
}

void emit(platform::App& app, std::string_view event, const Json& payload) {
  (void)app.emit(event, payload);
}

}  // namespace

std::optional<std::string> chosen_device(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (trim_white_space(*name).empty()) return std::nullopt;
  return name;
}

Env Env::real(AppState& state) {
  Env env;
  env.open_mic = [](Sender<audio::Frame> frames,
                    const std::optional<std::string>& device) -> Result<std::unique_ptr<Mic>> {
    auto capture = audio::Capture::open(std::move(frames), audio::kFrameSamples, device);
    if (!capture) return unexpected(std::move(capture).error());
    return std::unique_ptr<Mic>(std::make_unique<CaptureMic>(std::move(capture).value()));
  };
  env.default_input_name = [] { return audio::default_input_name(); };
  env.submit = [&state](Submission s) { start_turn_worker(state, std::move(s)); };
  env.announce = [&state](Announcement a) { start_announcement(state, std::move(a)); };
  env.chime = [](const player::Player& player) { player.chime(); };
  return env;
}

// ---- the loop ---------------------------------------------------------------------------------

Loop::Loop(AppState& state, Env env, modes::VoiceMode mode, std::optional<std::string> input_device,
           player::Player player, std::shared_ptr<std::atomic<bool>> idle)
    : state_(state),
      app_(state.app()),
      env_(std::move(env)),
      player_(std::move(player)),
      idle_(std::move(idle)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      presenting_(std::make_shared<std::atomic<bool>>(false)),
      mode_(mode),
      input_device_(chosen_device(input_device)) {
  auto [ctx, crx] = channel<Cmd>();
  cmd_tx_ = std::move(ctx);
  cmd_rx_ = std::move(crx);
  auto [ftx, frx] = channel<audio::Frame>();
  frames_tx_ = std::move(ftx);
  frames_rx_ = std::move(frx);
  last_frame_at_ = now();
  device_checked_at_ = now();
}

Loop::~Loop() { capture_.reset(); }

Clock::Instant Loop::now() const { return app_.clock().now(); }

void Loop::start() { ensure_mic(); }

void Loop::turn(std::chrono::milliseconds wait) {
  if (auto cmd = cmd_rx_.try_recv()) {
    handle(std::move(*cmd));
    return;
  }
  idle_->store(phase_ == Phase::Idle && !speaking_ && !meeting_ && rest_ != Rest::Asleep);
  mic_checks();

  auto first = frames_rx_.recv_for(wait);
  if (!first) {
    check_mic(capture_ != nullptr && now() - last_frame_at_ > kStallLimit);
    return;
  }
  last_frame_at_ = now();
  std::vector<audio::Frame> batch;
  batch.push_back(std::move(*first));
  while (auto more = frames_rx_.try_recv()) batch.push_back(std::move(*more));
  on_frames(std::move(batch));
}

void Loop::serve(std::stop_token stop) {
  if (capture_) {
    turn();
    return;
  }
  idle_->store(phase_ == Phase::Idle && !speaking_ && !meeting_ && rest_ != Rest::Asleep);
  mic_checks();
  if (capture_) return;
  std::optional<Cmd> cmd;
  if (retry_at_) {
    auto left = std::max(Clock::Duration::zero(), *retry_at_ - now());
    cmd = cmd_rx_.recv_for(left, stop);
  } else {
    cmd = cmd_rx_.recv(stop);
  }
  if (cmd) handle(std::move(*cmd));
}

void Loop::handle(Cmd cmd) {
  std::visit(
      [this](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, StartListening>) {
          cancel_current(state_);
          set_rest(Rest::Awake);
          begin_turn({}, false, true, false);
        } else if constexpr (std::is_same_v<C, CancelListening>) {
          cancel_listening();
        } else if constexpr (std::is_same_v<C, SetWake>) {
          detector_ = std::move(c.detector);
          ensure_mic();
        } else if constexpr (std::is_same_v<C, SetMode>) {
          cancel_listening();
          mode_ = c.mode;
          trigger_.reset();
          reset_detector();
          pre_roll_.clear();
          drain_frames();
          set_rest(Rest::Awake);
          ensure_mic();
        } else if constexpr (std::is_same_v<C, TurnDone>) {
          on_turn_over(c.after, c.turn, true);
        } else if constexpr (std::is_same_v<C, Meeting>) {
          meeting_ = c.on;
          if (c.on) cancel_listening();
          ensure_mic();
        } else if constexpr (std::is_same_v<C, Speaking>) {
          speaking_ = c.on;
          reset_detector();
          pre_roll_.clear();
        } else if constexpr (std::is_same_v<C, SetInputDevice>) {
          input_device_ = chosen_device(c.name);
          close_mic();
          retry_at_.reset();
          drain_frames();
          ensure_mic();
        } else if constexpr (std::is_same_v<C, MicTest>) {
          meter_ = c.on;
          meter_frames_ = 0;
          retry_at_.reset();
          ensure_mic();
          if (!c.on) emit(app_, "mic-level", Json{{"active", false}});
        } else if constexpr (std::is_same_v<C, Announce>) {
          if (phase_ != Phase::Idle || meeting_ || speaking_ || rest_ == Rest::Asleep) return;
          phase_ = Phase::Busy;
          presenting_->store(true);
          std::uint64_t turn = generation_->fetch_add(1) + 1;
          listen_state("speaking");
          show_overlay();
          ensure_mic();
          env_.announce(Announcement{player_, cmd_tx_, std::move(c.audio), turn});
        } else if constexpr (std::is_same_v<C, StopSpeaking>) {
          if (phase_ == Phase::Busy) stop_turn();
        } else if constexpr (std::is_same_v<C, ReplyReady>) {
          on_turn_over(c.after, c.turn, false);
        }
      },
      cmd);
}

void Loop::on_frames(std::vector<audio::Frame> batch) {
  if (batch.size() >= kBacklogFrames && phase_ != Phase::Recording) {
    log::warn(kLogTarget, "voice: {} frames behind the microphone; skipping ahead", batch.size());
    batch.erase(batch.begin(), batch.end() - static_cast<std::ptrdiff_t>(kBacklogKeep));
    reset_detector();
  }
  for (const auto& frame : batch) on_frame(frame);
}

void Loop::on_frame(const audio::Frame& frame) {
  meter_step(frame);
  switch (phase_) {
    case Phase::Recording: {
      buffer_.insert(buffer_.end(), frame.begin(), frame.end());
      if (skip_frames_ > 0) {
        --skip_frames_;
        return;
      }
      switch (end_of_turn_.step(frame)) {
        case TurnStep::Waiting:
        case TurnStep::Speaking:
          return;
        case TurnStep::Ended:
        case TurnStep::LengthCap:
          submit();
          return;
        case TurnStep::NoSpeech: {
          bool was_follow_up = follow_up_;
          go_idle();
          if (!was_follow_up)
            emit(app_, "voice-error", Json{{"message", std::string(kNothingHeard)}});
          return;
        }
      }
      return;
    }
    case Phase::Idle:
      zero_frame_step(frame);
      pre_roll_.push(frame);
      idle_detection(frame);
      return;
    case Phase::Busy:
      if (speaking_ || meeting_) return;
      if (presenting_->load()) {
        reset_detector();
        pre_roll_.clear();
        return;
      }
      pre_roll_.push(frame);
      busy_detection(frame);
      return;
  }
}

void Loop::idle_detection(const audio::Frame& frame) {
  if (speaking_ || meeting_ || rest_ == Rest::Asleep || mode_ == VoiceMode::Push) return;
  bool heard = false;
  bool fired = false;
  if (mode_ == VoiceMode::Wake || (mode_ == VoiceMode::Handsfree && rest_ == Rest::Standby)) {
    if (detector_) heard = detector_->process(frame);
  } else if (mode_ == VoiceMode::Handsfree && rest_ == Rest::Awake) {
    fired = trigger_.check(frame);
  }
  if (!heard && !fired) return;
  // The detector's audio is taken before waking up: waking resets the detector.
  auto [samples, feed] = seed(heard);
  set_rest(Rest::Awake);
  begin_turn(std::move(samples), feed, heard, false);
}

void Loop::busy_detection(const audio::Frame& frame) {
  bool heard = false;
  if (rest_ != Rest::Asleep && detector_ &&
      (mode_ == VoiceMode::Wake || (mode_ == VoiceMode::Handsfree && rest_ != Rest::Awake)))
    heard = detector_->process(frame);
  bool fired = mode_ == VoiceMode::Handsfree && trigger_.check(frame);
  if (!heard && !fired) return;
  auto [samples, feed] = seed(heard);
  begin_turn(std::move(samples), feed, false, false);
}

std::pair<std::vector<std::int16_t>, bool> Loop::seed(bool heard) {
  std::vector<std::int16_t> samples = pre_roll_.take();
  bool feed = true;
  if (heard) {
    feed = false;
    if (auto kept = detector_ ? detector_->take_audio() : std::nullopt) {
      samples = std::move(kept->first);
      feed = kept->second;
    }
  }
  return {std::move(samples), feed};
}

void Loop::begin_turn(std::vector<std::int16_t> seed, bool feed, bool chime, bool follow_up) {
  cancel_current(state_);
  if (phase_ == Phase::Busy) stop_turn();
  if (phase_ != Phase::Idle) return;  // already recording: the recording goes on
  player_.stop();
  retry_at_.reset();
  end_of_turn_ = EndOfTurn(follow_up ? kFollowUpNoSpeechMs : kNoSpeechMs);
  buffer_.clear();
  buffer_.reserve(std::max(kTurnReserveSamples, seed.size()));
  std::span<const std::int16_t> rest(seed);
  while (!rest.empty()) {
    auto slice = rest.first(std::min(rest.size(), audio::kFrameSamples));
    if (feed) (void)end_of_turn_.step(slice);
    buffer_.insert(buffer_.end(), slice.begin(), slice.end());
    rest = rest.subspan(slice.size());
  }
  phase_ = Phase::Recording;
  follow_up_ = follow_up;
  skip_frames_ = chime ? kChimeSkipFrames : 0;
  if (chime && env_.chime) env_.chime(player_);
  listen_state("listening");
  show_overlay();
  ensure_mic();
}

void Loop::submit() {
  std::vector<std::int16_t> audio = std::exchange(buffer_, {});
  phase_ = Phase::Busy;
  presenting_->store(false);
  ensure_mic();
  listen_state("thinking");

  auto id = requests::new_id();
  if (!id) {
    go_idle();
    emit(app_, "voice-error", Json{{"message", id.error().sentence}});
    return;
  }
  if (auto replaced = state_.requests.begin(*id)) cancel_remote(state_, *replaced);
  request_id_ = *id;
  emit(app_, "voice-turn-started", Json{{"request_id", *id}});

  std::uint64_t turn = generation_->fetch_add(1) + 1;
  std::uint64_t reservation = player_.reserve();
  player_.stop_current();
  env_.submit(Submission{std::move(audio), *id, player_, generation_, turn, presenting_, cmd_tx_,
                         reservation});
}

void Loop::go_idle() {
  reset_detector();
  pre_roll_.clear();
  trigger_.reset();
  drain_frames();
  phase_ = Phase::Idle;
  buffer_ = {};
  listen_state("idle");
  hide_overlay();
  ensure_mic();
}

void Loop::drop_recording() {
  buffer_ = {};
  phase_ = Phase::Idle;
  listen_state("idle");
  hide_overlay();
}

void Loop::cancel_listening() {
  if (phase_ == Phase::Recording) {
    drop_recording();
    ensure_mic();
  } else if (phase_ == Phase::Busy) {
    stop_turn();
  }
}

void Loop::stop_turn() {
  generation_->fetch_add(1);
  if (auto id = std::exchange(request_id_, std::nullopt)) {
    // Whoever took the id out of the slot already had it cancelled on the server.
    if (state_.requests.clear(*id)) cancel_remote(state_, *id);
  }
  player_.stop();
  phase_ = Phase::Idle;
  listen_state("idle");
  hide_overlay();
  ensure_mic();
}

modes::Rest Loop::rest_after(After after) const {
  if (after == After::Sleep) return Rest::Asleep;
  if (after == After::EndConversation && mode_ == VoiceMode::Handsfree) return Rest::Standby;
  return rest_;
}

void Loop::on_turn_over(After after, std::uint64_t turn, bool done) {
  if (generation_->load() != turn || phase_ != Phase::Busy) return;
  if (!done) {
    set_rest(rest_after(after));
    ensure_mic();
    return;
  }
  if (auto id = std::exchange(request_id_, std::nullopt)) (void)state_.requests.clear(*id);
  phase_ = Phase::Idle;
  set_rest(rest_after(after));
  if (mode_ == VoiceMode::Handsfree && after == After::Normal && rest_ == Rest::Awake &&
      !meeting_ && !speaking_) {
    begin_turn({}, false, false, true);
  } else {
    go_idle();
  }
}

void Loop::set_rest(modes::Rest rest) {
  if (rest == rest_) return;
  rest_ = rest;
  trigger_.reset();
  reset_detector();
  state_.rest.set(rest);
  if (auto listen = state_.tray_listen.get()) {
    (void)app_.set_tray_item_text(*listen,
                                  rest == Rest::Asleep ? "Wake up and listen" : "Start listening");
  }
  publish_voice_status(state_);
}

void Loop::reset_detector() {
  if (detector_) detector_->reset();
}

void Loop::drain_frames() {
  while (frames_rx_.try_recv()) {
  }
}

void Loop::listen_state(std::string_view state) {
  emit(app_, "listen-state", listen_payload(state));
}

// The overlay sits centred at the bottom of the primary screen, 96 logical pixels above its
// lower edge. Window calls are queued for the main thread so the voice thread never waits on it.
void Loop::show_overlay() {
  platform::App& app = app_;
  app.run_on_main([&app] {
    if (!app.has_window("overlay")) return;
    auto monitor = app.primary_monitor();
    auto size = app.window_outer_size("overlay");
    if (monitor && size) {
      double lift = 96.0 * monitor->scale;
      int margin = 0;
      if (std::isfinite(lift))
        margin = static_cast<int>(std::clamp(std::trunc(lift), static_cast<double>(INT_MIN),
                                             static_cast<double>(INT_MAX)));
      int x = monitor->x + (monitor->width - size->width) / 2;
      int y = monitor->y + monitor->height - margin - size->height;
      (void)app.move_window("overlay", x, y);
    }
    (void)app.show_window("overlay");
  });
}

void Loop::hide_overlay() {
  platform::App& app = app_;
  app.run_on_main([&app] {
    if (app.has_window("overlay")) (void)app.hide_window("overlay");
  });
}

// ---- the microphone -------------------------------------------------------------------------

bool Loop::mic_wanted() const {
  if (phase_ == Phase::Recording || meter_) return true;
  if (meeting_ || rest_ == Rest::Asleep || mode_ == VoiceMode::Push) return false;
  if (mode_ == VoiceMode::Handsfree && rest_ == Rest::Awake) return true;
  return detector_ != nullptr;  // wake mode, or hands-free on standby
}

void Loop::ensure_mic() {
  bool wanted = mic_wanted();
  if (wanted && capture_) return;
  if (!wanted) {
    if (capture_) {
      close_mic();
      drain_frames();
    }
    return;
  }
  if (retry_at_ && now() < *retry_at_) return;
  auto opened = env_.open_mic(frames_tx_, input_device_);
  if (opened) {
    capture_ = std::move(opened).value();
    log::info(kLogTarget, "voice: microphone open: {}", capture_->device());
    zero_frames_ = 0;
    retry_at_.reset();
    last_frame_at_ = now();
    device_checked_at_ = now();
    return;
  }
  const std::string& text = opened.error().sentence;
  log::warn(kLogTarget, "voice: couldn't open the microphone: {}", text);
  retry_at_ = now() + kRetryDelay;
  bool recording = phase_ == Phase::Recording;
  if (recording) emit(app_, "voice-error", Json{{"message", text}});
  set_reason(text + " " + std::string(kCantHear));
  if (recording) drop_recording();
}

void Loop::close_mic() { capture_.reset(); }

void Loop::mic_checks() {
  if (capture_ && capture_->failed()) {
    close_mic();
    retry_at_ = now() + kRetryDelay;
    set_reason(std::string(kDisconnected));
    if (phase_ == Phase::Recording) drop_recording();
  }
  if (!capture_ && retry_at_ && now() >= *retry_at_) ensure_mic();
  check_mic(false);
}

void Loop::check_mic(bool stalled) {
  if (!capture_ || phase_ != Phase::Idle) return;
  std::optional<std::string> cause;
  if (stalled) {
    cause = "no audio arriving";
  } else if (zero_frames_ >= kSilentReopenFrames) {
    cause = "only silence";
  } else if (!input_device_ && now() - device_checked_at_ > kDeviceCheckEvery) {
    device_checked_at_ = now();
    auto name = env_.default_input_name ? env_.default_input_name() : std::nullopt;
    if (name && *name != capture_->device())
      cause = fmt::format("the default microphone is now {}", *name);
  }
  if (!cause) return;
  log::info(kLogTarget, "voice: reopening the microphone ({})", *cause);
  close_mic();
  drain_frames();
  retry_at_.reset();
  reset_detector();
  ensure_mic();
}

void Loop::set_reason(std::optional<std::string> reason) {
  if (reason) {
    reason_set_ = true;
    note_voice_reason(state_, std::move(reason));
  } else if (reason_set_) {
    reason_set_ = false;
    note_voice_reason(state_, std::nullopt);
  }
}

void Loop::zero_frame_step(const audio::Frame& frame) {
  bool silent = std::all_of(frame.begin(), frame.end(), [](std::int16_t s) { return s == 0; });
  if (silent) {
    if (++zero_frames_ == kSilentReasonFrames) set_reason(std::string(kCantHear));
  } else {
    zero_frames_ = 0;
    set_reason(std::nullopt);
  }
}

void Loop::meter_step(const audio::Frame& frame) {
  if (!meter_) return;
  if (++meter_frames_ % 3 != 0) return;
  float rms = loudness(frame);
  int peak = 0;
  for (std::int16_t s : frame) peak = std::max(peak, std::abs(static_cast<int>(s)));
  Json payload = Json::object();
  payload["active"] = true;
  payload["rms"] = std::isfinite(rms) ? Json(rms) : Json(nullptr);
  payload["peak"] = peak;
  payload["threshold"] = static_cast<double>(kMinSpeechLevel);
  payload["device"] = capture_ ? Json(capture_->device()) : Json(nullptr);
  emit(app_, "mic-level", payload);
}

// ---- the thread -----------------------------------------------------------------------------

VoiceThread::VoiceThread(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {
  thread_ = std::jthread([loop = loop_.get()](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "kelo-voice");
    loop->start();
    while (!stop.stop_requested()) loop->serve(stop);
  });
}

VoiceThread::~VoiceThread() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelo::voice
