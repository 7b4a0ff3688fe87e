#include "voice/wake_service.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/platform.h"
#include "state/app_state.h"
#include "state/modes.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime.h"
#include "voice/voice.h"
#include "voice/voice_files_config.h"

namespace kelo::wake {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kelo_desktop_lib::voice";
constexpr int kLoadAttempts = 3;
constexpr auto kLoadRetryDelay = std::chrono::seconds(5);

void set_reason(AppState& state, std::optional<std::string> reason) {
  state.voice_status.with([&](modes::VoiceStatus& status) { status.reason = std::move(reason); });
}

std::string download_failure(const assets::Asset& entry, const download::Error& error) {
  using Kind = download::Error::Kind;
  switch (error.kind) {
    case Kind::Send:
      return fmt::format("Couldn't download the {}: {}", entry.label, error.text);
    case Kind::Status:
      return fmt::format("Couldn't download the {}: HTTP {}", entry.label, error.text);
    case Kind::Stalled:
      return fmt::format("Download of the {} stalled. Check your connection and try again.",
                         entry.label);
    case Kind::Read:
      return fmt::format("Download of the {} stopped: {}", entry.label, error.text);
    case Kind::Cancelled:
      break;
  }
  return fmt::format("Download of the {} stopped: Kelo is quitting", entry.label);
}

}  // namespace

WakeService::WakeService(Options options) : options_(std::move(options)) {}

// The application may be gone by now: only stop what still runs.
WakeService::~WakeService() { stop_.request_stop(); }

void WakeService::shut_down() {
  stop_.request_stop();
  bool waiting = false;
  {
    std::lock_guard lock(retry_mutex_);
    if (retry_) retry_->cancel();
    waiting = std::exchange(retrying_, false);
  }
  // A loader waiting to try again ends here, as one that was running ends on its own.
  if (waiting) end_loading();
}

std::string WakeService::phrase_text(std::string_view name) {
  return kws::WakePhrase::choose(name, kws::any_word).text;
}

bool WakeService::assets_ready(const fs::path& root) {
  return assets::ready(root, options_.manifest);
}

void WakeService::start_loader(platform::App& app) {
  if (stop_.stop_requested() || !state_) return;
  app.runtime().spawn_blocking([self = shared_from_this()] { self->load_wake(); });
}

Status WakeService::prepare_voice(platform::App& app) {
  auto root = voice_root(app);
  if (!root) return fail("No app data folder.");
  if (!state_) return fail("Kelo is still starting. Try again in a moment.");
  AppState& state = *state_;

  const bool started = state.voice_status.with([](modes::VoiceStatus& status) {
    if (status.downloading) return false;
    status.downloading = true;
    return true;
  });
  if (!started) return ok_status();  // one download at a time; this one is already running
  publish_voice_status(state);

  Status done = download_all(app, *root);

  state.voice_status.with([](modes::VoiceStatus& status) { status.downloading = false; });
  if (!done) {
    log::warn(kLogTarget, "voice files: {}", done.error().sentence);
    set_reason(state, done.error().sentence);
  }
  load_wake();
  return done;
}

Status WakeService::download_all(platform::App& app, const fs::path& root) {
  download::Options net = options_.download;
  net.clock = &app.clock();
  net.stop = stop_.get_token();
  std::error_code ec;

  for (const assets::Asset& entry : options_.manifest) {
    if (fs::exists(fs::symlink_status(root / assets::marker_name(entry.dir), ec))) {
      if (entry.dir != assets::kRuntimeDir) continue;
      if (assets::verify_runtime(root / entry.dir, options_.manifest)) continue;
      // The installed runtime no longer matches what was checked: fetch it again.
    }

    std::optional<std::uint64_t> last_pct;
    const std::uint64_t cap = entry.dir == assets::kRuntimeDir ? assets::config::kRuntimeMaxBytes
                                                               : assets::config::kModelMaxBytes;
    auto fetched = download::get_file(
        entry.url, root, cap, net, [&](std::uint64_t received, std::uint64_t total) {
          if (total == 0) return;
          const std::uint64_t pct = std::min<std::uint64_t>(received * 100 / total, 100);
          if (last_pct == pct) return;
          last_pct = pct;
          (void)app.emit("voice-assets", Json{{"pct", pct}, {"stage", entry.label}});
        });
    if (!fetched) return fail(download_failure(entry, fetched.error()));

    if (fetched->sha256() != entry.sha256) {
      return fail(fmt::format(
          "The downloaded {} didn't pass its integrity check, so Kelo won't use it.", entry.label));
    }
    auto mapped = fetched->bytes();
    if (!mapped) return unexpected(std::move(mapped).error());
    const std::string_view archive = *mapped;
    (void)app.emit("voice-assets",
                   Json{{"pct", 100}, {"stage", fmt::format("unpacking the {}", entry.label)}});

    fs::create_directories(root, ec);
    if (ec) return fail(ec.message());
    auto installed = assets::install(archive, root, entry);
    if (!installed) return unexpected(std::move(installed).error());
    if (entry.dir == assets::kRuntimeDir) {
      auto kept = files::write_atomically(root / assets::kVerifiedArchive, archive);
      if (!kept) return kept;
    }
    auto marked = files::write_atomically(root / assets::marker_name(entry.dir), entry.sha256);
    if (!marked) return marked;
  }
  return ok_status();
}

void WakeService::load_wake() {
  if (!state_ || state_->wake_loading.exchange(true)) return;
  load_attempts(0);
}

void WakeService::load_attempts(int failures) {
  AppState& state = *state_;
  platform::App& app = state.app();
  while (!stop_.stop_requested()) {
    const std::string name = state.agent_name();
    const modes::VoiceMode mode = state.prefs().voice_mode;
    const auto root = voice_root(app);
    if (mode == modes::VoiceMode::Push || !root) break;
    if (auto loaded = state.wake.get(); loaded && loaded->agent_name == name) break;
    if (!assets::ready(*root, options_.manifest)) break;

    std::optional<Result<std::unique_ptr<kws::Kws>>> loaded;
    try {
      loaded.emplace(kws::Kws::load(*root / assets::kRuntimeDir, *root / assets::kModelDir, name,
                                    options_.manifest));
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "voice: wake word load crashed: {}", e.what());
      set_reason(state, std::string(e.what()));
      break;
    } catch (...) {
      log::warn(kLogTarget, "voice: wake word load crashed: {}", "unknown failure");
      set_reason(state, std::string("unknown failure"));
      break;
    }

    if (*loaded) {
      std::unique_ptr<kws::Kws> detector = std::move(**loaded);
      log::info(kLogTarget, "voice: wake word ready");
      LoadedWake wake{name, detector->phrase().text, detector->phrase().note};
      if (options_.hand_over)
        options_.hand_over(app, std::move(detector));
      else if (auto voice = options_.voice ? options_.voice() : nullptr)
        voice->send(voice::SetWake{std::move(detector)});
      state.wake.set(std::move(wake));
      set_reason(state, std::nullopt);
      continue;  // the name may have changed while loading
    }

    const std::string& error = loaded->error().sentence;
    log::warn(kLogTarget, "voice: wake word failed to load: {}", error);
    set_reason(state, error);
    if (++failures >= kLoadAttempts) break;
    std::lock_guard lock(retry_mutex_);
    if (stop_.stop_requested()) break;
    retrying_ = true;
    retry_ = app.runtime().after(
        app.clock(), kLoadRetryDelay, [self = shared_from_this(), &app, failures] {
          {
            std::lock_guard held(self->retry_mutex_);
            if (!self->retrying_) return;  // shut down meanwhile
            self->retrying_ = false;
          }
          app.runtime().spawn_blocking([self, failures] { self->load_attempts(failures); });
        });
    return;
  }
  end_loading();
}

void WakeService::end_loading() {
  state_->wake_loading.store(false);
  publish_voice_status(*state_);
}

}  // namespace kelo::wake
