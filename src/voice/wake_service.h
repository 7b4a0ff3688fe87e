#pragma once
// The wake phrase and the voice files as the shell sees them (`WakeControl`): the
// `prepare_voice` command (download, check, unpacking, then a load), `load_wake` (the
// detector's loader, run in the background at start-up, after a change of name or mode and
// after a download) and the phrase the tray and the voice status show.
//
// Threads: every method may be called from any thread. `start_loader` returns at once (the
// loader runs on the blocking pool); `prepare_voice` blocks its caller, and so does `load_wake`
// for one attempt: a failed load is tried again after a pause on a timer, on the blocking pool.
// `shut_down` ends a running download and the loader's waits within a moment.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "state/subsystems.h"
#include "util/runtime.h"
#include "voice/assets.h"
#include "voice/download.h"
#include "voice/kws.h"
#include "voice/voice.h"

namespace kelo::wake {

struct Options {
  assets::Manifest manifest = assets::manifest();
  // Connect and stall limits of the downloads; the clock and stop token are the service's.
  download::Options download;
  // Gives a loaded detector to the voice thread; none: `Cmd::SetWake` to the handle `voice`
  // gives (dropped when there is no voice thread).
  std::function<void(platform::App&, std::unique_ptr<kws::Kws>)> hand_over;
  // The voice thread's handle, null while it is not running.
  std::function<std::shared_ptr<voice::Voice>()> voice;
};

class WakeService final : public WakeControl, public std::enable_shared_from_this<WakeService> {
 public:
  explicit WakeService(Options options = {});
  ~WakeService() override;
  void install(platform::App&, AppState& state) override { state_ = &state; }

  void start_loader(platform::App& app) override;
  std::string phrase_text(std::string_view name) override;
  bool assets_ready(const std::filesystem::path& root) override;
  Status prepare_voice(platform::App& app) override;
  void shut_down() override;

  // The loader itself, on the caller's thread: returns at once when another load is running
  // (or before `install`), and after the first attempt when a retry is due
  // (`AppState::wake_loading` stays set until the loader is done).
  void load_wake();

 private:
  Status download_all(platform::App& app, const std::filesystem::path& root);
  void load_attempts(int failures);
  void end_loading();

  Options options_;
  std::stop_source stop_;
  std::mutex retry_mutex_;
  std::shared_ptr<Timer> retry_;  // the pause before the next attempt
  bool retrying_ = false;         // set while that pause runs
  AppState* state_ = nullptr;     // from install, before any other call
};

}  // namespace kelo::wake
