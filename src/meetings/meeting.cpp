#include "meetings/meeting.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "client/endpoints.h"
#include "meetings/meeting_upload.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "util/log.h"
#include "util/runtime.h"
#include "voice/audio.h"
#include "voice/voice.h"

namespace kelo::meeting {

// ---- parts --------------------------------------------------------------------------------------

std::optional<Chunk> Pending::push(std::span<const std::int16_t> block, double now,
                                   const Limits& limits) {
  if (!start_) {
    start_ = now;
    journaled_at_ = now;
  }
  samples_.insert(samples_.end(), block.begin(), block.end());
  if (now - *start_ >= limits.part_seconds || samples_.size() >= limits.part_samples) return take();
  if (now - journaled_at_ >= limits.journal_seconds) {
    write_journal();
    journaled_at_ = now;
  }
  return std::nullopt;
}

std::optional<Chunk> Pending::take() {
  if (!start_) return std::nullopt;
  write_journal();
  Chunk chunk{std::move(samples_), source_, *start_, std::move(journal_)};
  samples_ = {};
  start_.reset();
  journal_.clear();
  journaled_ = 0;
  return chunk;
}

void Pending::write_journal() {
  if (folder_.empty() || !start_ || journaled_ >= samples_.size()) return;
  const auto path = folder_ / journal_file_name(source_, *start_);
  const std::span<const std::int16_t> fresh(samples_.data() + journaled_,
                                            samples_.size() - journaled_);
  // A sample written twice would be heard twice: what failed is not written again.
  journaled_ = samples_.size();
  journal_ = path;
  if (append_samples(path, fresh)) return;
  if (!journal_failed_)
    log::warn(kLogTarget, "meeting: couldn't write the recording to {}: {}", path.string(),
              std::strerror(errno));
  journal_failed_ = true;
}

bool worth_sending(const Chunk& chunk, const Limits& limits) {
  if (chunk.samples.size() < limits.min_samples) return false;
  const int quiet = limits.quiet;
  return std::any_of(chunk.samples.begin(), chunk.samples.end(),
                     [quiet](std::int16_t s) { return s < -quiet || s > quiet; });
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// ---- the record ---------------------------------------------------------------------------------

Run::~Run() {
  // Only a run whose uploader never ran gets here with its recorder alive.
  if (recorder.joinable()) {
    stop->store(true);
    recorder.join();
  }
}

Meetings::~Meetings() { shut_down(); }

MeetingState Meetings::state() const {
  std::lock_guard lock(state_mutex);
  return published;
}

bool Meetings::is_active() const {
  std::lock_guard lock(active_mutex);
  return active.has_value();
}

bool Meetings::busy() const {
  if (starting.load() || is_active() || state().saving) return true;
  return current_run() != nullptr;
}

std::shared_ptr<api::Abort> Meetings::start_abort() {
  std::lock_guard lock(run_mutex_);
  start_abort_ = std::make_shared<api::Abort>();
  if (quitting_.load()) start_abort_->abort();
  return start_abort_;
}

void Meetings::begin_run(std::shared_ptr<Run> run) {
  std::lock_guard lock(run_mutex_);
  run_ = std::move(run);
}

void Meetings::end_run(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lock(run_mutex_);
    if (run_ == run) run_.reset();
  }
  run_done_.notify_all();
}

std::shared_ptr<Run> Meetings::current_run() const {
  std::lock_guard lock(run_mutex_);
  return run_;
}

void Meetings::shut_down() {
  if (quitting_.exchange(true)) return;
  {
    std::lock_guard lock(run_mutex_);
    if (start_abort_) start_abort_->abort();
  }
  auto run = current_run();
  if (!run) return;
  log::info(kLogTarget, "meeting {}: ending with the application", run->id);
  run->stop->store(true);
  run->quit.request_stop();
  run->abort->abort();
  // The recorder notices within one frame wait and the uploader writes what it holds to disk;
  // neither waits on anything else, so this is short. Past the limit the runtime's own shutdown
  // joins the uploader.
  std::unique_lock lock(run_mutex_);
  run_done_.wait_for(lock, std::chrono::milliseconds(1000), [&] { return run_ == nullptr; });
}

// ---- publishing ---------------------------------------------------------------------------------

void Meetings::publish(const Change& change) {
  MeetingState copy;
  {
    std::lock_guard lock(state_mutex);
    MeetingState& s = published;
    switch (change.kind) {
      case Change::Kind::Started:
        s.started_ms = now_ms();
        s.title = change.text;
        s.error.reset();
        s.active = true;
        s.saving = false;
        s.system_audio = change.system_audio;
        break;
      case Change::Kind::Ended:
        s.active = false;
        s.saving = true;
        break;
      case Change::Kind::Saved:
        s.saving = false;
        s.error = change.text;
        break;
      case Change::Kind::Error:
        s.error = change.text;
        break;
    }
    copy = s;
  }
  set_meeting_tray(state_, copy.active || copy.saving);
  if (auto emitted = state_.app().emit("meeting-state", json::write(copy)); !emitted)
    log::warn(kLogTarget, "meeting-state: {}", emitted.error().sentence);
}

void notify(platform::App& app, std::string_view title, std::string_view body) {
  if (auto shown = app.notify(title, body); !shown)
    log::warn(kLogTarget, "notification: {}", shown.error().sentence);
}

// ---- consent, start, stop -----------------------------------------------------------------------

bool recording_consent(platform::App& app, const Deps& deps) {
  auto answer = deps.consent ? deps.consent(app)
                             : app.ask(kConsentTitle, kConsentText, kConsentYes, kConsentNo);
  if (!answer) {
    log::warn(kLogTarget, "meeting consent: {}", answer.error().sentence);
    return false;
  }
  return *answer;
}

namespace {

// Clears `starting` on every way out of a start.
class StartingGuard {
 public:
  explicit StartingGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~StartingGuard() { flag_.store(false); }
  StartingGuard(const StartingGuard&) = delete;
  StartingGuard& operator=(const StartingGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

void hold_voice(platform::App& app, const Deps& deps, bool on) {
  if (deps.hold_voice) {
    deps.hold_voice(app, on);
  } else if (auto voice = deps.voice ? deps.voice() : nullptr) {
    voice->set_meeting(on);
  }
}

namespace {

// A meeting the server opened but that will not be recorded is closed again, so it does not
// stay open there; the outcome only reaches the log.
void close_on_server(const api::Client& client, std::string_view id) {
  auto closed = client.post_json<Json>(api::endpoint::meeting_finish(id), Json::object());
  if (!closed)
    log::warn(kLogTarget, "meeting {}: couldn't close it: {}", id, closed.error().log_text());
}

// The consent question runs on the pool for blocking work; a job dropped at shutdown counts as
// no answer.
bool ask_consent(platform::App& app, const Deps& deps) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  app.runtime().spawn_blocking([&app, &deps, promise] {
    bool given = false;
    try {
      given = recording_consent(app, deps);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "meeting consent: {}", e.what());
    }
    promise->set_value(given);
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace

Result<MeetingState> Meetings::start(const std::optional<std::string>& title) {
  platform::App& app = state_.app();
  if (deps_.updates && deps_.updates->installing.load()) return fail(std::string(kWaitForUpdate));
  if (starting.exchange(true)) return fail(std::string(kAlreadyStarting));
  StartingGuard guard(starting);
  if (is_active() || state().saving || current_run()) return fail(std::string(kAlreadyTakingNotes));
  auto client = state_.client();
  if (!client) return unexpected(std::move(client).error());
  if (deps_.time_limits) client->set_time_limits(*deps_.time_limits);
  client->abandon_on(start_abort());

  if (!ask_consent(app, deps_) || shutting_down()) return fail(std::string(kNotStarted));

  std::optional<std::string> trimmed;
  if (title) {
    auto t = trim_white_space(*title);
    if (!t.empty()) trimmed = std::string(t);
  }
  Json body = Json::object();
  body["recording_consent"] = true;
  body["title"] = trimmed ? Json(*trimmed) : Json(nullptr);
  auto opened = client->post_json<Started>(api::endpoint::kMeetings, body);
  if (!opened) return fail(kelo::fail(state_, opened.error()));
  const Started started = std::move(opened).value();

  // The id names a folder on this computer: anything but a plain name could reach outside it.
  if (!is_safe_id(started.id)) {
    log::warn(kLogTarget, "meeting: the server's meeting id can't name a folder");
    close_on_server(*client, started.id);
    return fail(std::string(kBadMeetingId));
  }
  auto data = app.data_dir();
  if (!data) {
    close_on_server(*client, started.id);
    return fail("No app data folder.");
  }

  auto run = std::make_shared<Run>();
  run->id = started.id;
  run->folder = *data / "meetings" / started.id;

  // Says whose meeting the folder holds, so that what a crash or a quit leaves there is sent to
  // this server at the next start. Without it the recording still goes on, in memory.
  const auto session = state_.session.get();
  const bool journal =
      session && write_meeting_file(run->folder, MeetingFile{started.id, session->server_url});
  if (!journal) log::warn(kLogTarget, "meeting {}: recording without a copy on disk", started.id);

  hold_voice(app, deps_, true);
  auto [part_tx, part_rx] = voice::channel<Chunk>();
  auto [ready_tx, ready_rx] = voice::channel<StartResult>();
  const auto prefs = state_.prefs();
  try {
    run->recorder =
        std::thread([input = prefs.input_device, output = prefs.output_device, stop = run->stop,
                     lost = run->mic_lost, limits = deps_.limits, ready = std::move(ready_tx),
                     parts = std::move(part_tx),
                     folder = journal ? run->folder : std::filesystem::path()]() mutable {
          pthread_setname_np(pthread_self(), "kelo-meeting");
          Ending ending =
              record(input, output, stop, std::move(ready), std::move(parts), limits, folder);
          if (ending != Ending::Stopped) lost->store(true);
        });
  } catch (const std::system_error& e) {
    hold_voice(app, deps_, false);
    close_on_server(*client, started.id);
    forget_meeting(run->folder);
    return fail(e.what());
  }

  auto answer = ready_rx.recv();
  if (!answer || !*answer) {
    hold_voice(app, deps_, false);
    run->recorder.join();
    close_on_server(*client, started.id);
    forget_meeting(run->folder);
    if (!answer) return fail(std::string(kRecorderStopped));
    return unexpected(std::move(*answer).error());
  }
  const bool system_audio = answer->value();

  {
    std::lock_guard lock(active_mutex);
    active = Active{started.id, run->stop};
  }
  begin_run(run);
  log::info(kLogTarget, "meeting {} recording", started.id);
  auto receiver = std::make_shared<voice::Receiver<Chunk>>(std::move(part_rx));
  // The record outlives the runtime's jobs: its owner keeps it until the runtime has drained.
  app.runtime().spawn_blocking([this, c = *client, run, receiver]() mutable {
    upload_all(*this, std::move(c), run, std::move(*receiver));
  });
  publish(Change::started(started.title, system_audio));
  return state();
}

MeetingState Meetings::stop() {
  {
    std::lock_guard lock(active_mutex);
    if (active) {
      Active taken = std::move(*active);
      active.reset();
      log::info(kLogTarget, "meeting {} stopping", taken.id);
      taken.stop->store(true);
      publish(Change::ended());
    }
  }
  return state();
}

void Meetings::toggle() {
  if (is_active()) {
    stop();
    return;
  }
  auto started = start(std::nullopt);
  if (started) return;
  const std::string text = started.error().sentence;
  notify(state_.app(), kToggleFailedTitle, text);
  publish(Change::error(text));
}

// ---- the recorder -------------------------------------------------------------------------------

Ending record(const std::optional<std::string>& input_device,
              const std::optional<std::string>& output_device,
              std::shared_ptr<std::atomic<bool>> stop, voice::Sender<StartResult> ready,
              voice::Sender<Chunk> parts, const Limits& limits,
              const std::filesystem::path& journal_folder) {
  (void)output_device;  // the computer's own sound is not recorded on this platform
  auto [frame_tx, frame_rx] = voice::channel<audio::Frame>();
  auto opened = audio::Capture::open(std::move(frame_tx), audio::kFrameSamples, input_device);
  if (!opened) {
    ready.send(StartResult(unexpected(std::move(opened).error())));
    return Ending::Stopped;
  }
  std::optional<audio::Capture> mic(std::move(opened).value());
  log::info(kLogTarget, "meeting: system audio not recorded ({})", kSystemAudioNote);
  ready.send(StartResult(false));
  ready.close();

  const auto t0 = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  Pending from_mic("mic", journal_folder);
  auto hand_over = [&](std::optional<Chunk> chunk) {
    if (!chunk) return;
    if (worth_sending(*chunk, limits)) {
      parts.send(std::move(*chunk));
    } else if (!chunk->journal.empty()) {
      std::error_code ec;
      std::filesystem::remove(chunk->journal, ec);
    }
  };

  Ending ending = Ending::Stopped;
  while (true) {
    if (stop->load()) break;
    if (mic->failed()) {
      log::warn(kLogTarget, "meeting: microphone lost");
      ending = Ending::MicrophoneLost;
      break;
    }
    auto frame = frame_rx.recv_for(limits.frame_wait);
    const double now = seconds();
    if (frame) {
      hand_over(from_mic.push(*frame, now, limits));
    } else if (frame_rx.is_disconnected()) {
      log::warn(kLogTarget, "meeting: the microphone stopped sending audio");
      ending = Ending::FramesEnded;
      break;
    }
    if (from_mic.start() && now - *from_mic.start() >= limits.stale_seconds)
      hand_over(from_mic.take());
  }

  mic.reset();
  const double end = seconds();
  while (auto frame = frame_rx.try_recv()) hand_over(from_mic.push(*frame, end, limits));
  hand_over(from_mic.take());
  parts.close();
  return ending;
}

}  // namespace kelo::meeting
