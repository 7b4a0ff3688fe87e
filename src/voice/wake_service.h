#pragma once
// The wake phrase and the voice files as the shell sees them (`WakeControl`): the
// `prepare_voice` command (download, check, unpacking, then a load), `load_wake` (the
// detector's loader, run in the background at start-up, after a change of name or mode and
// after a download) and the phrase the tray and the voice status show.
//
// Threads: every method may be called from any thread. `start_loader` returns at once (the
// loader runs on the blocking pool); `prepare_voice` and `load_wake` block their caller.
// `shut_down` ends a running download and the loader's waits within a moment.

#include <functional>
#include <memory>
#include <stop_token>

#include "state/subsystems.h"
#include "voice/assets.h"
#include "voice/download.h"
#include "voice/kws.h"

namespace kelo::wake {

struct Options {
  assets::Manifest manifest = assets::manifest();
  // Connect and stall limits of the downloads; the clock and stop token are the service's.
  download::Options download;
  // Gives a loaded detector to the voice thread; none: `Cmd::SetWake` to the registered
  // `voice::Voice` (dropped when there is no voice thread).
  std::function<void(platform::App&, std::unique_ptr<kws::Kws>)> hand_over;
};

class WakeService final : public WakeControl, public std::enable_shared_from_this<WakeService> {
 public:
  explicit WakeService(Options options = {});
  ~WakeService() override;

  void start_loader(platform::App& app) override;
  std::string phrase_text(std::string_view name) override;
  bool assets_ready(const std::filesystem::path& root) override;
  Status prepare_voice(platform::App& app) override;
  void shut_down() override;

  // The loader itself, on the caller's thread: returns at once when another load is running.
  void load_wake(platform::App& app);

 private:
  Status download_all(platform::App& app, const std::filesystem::path& root);

  Options options_;
  std::stop_source stop_;
};

}  // namespace kelo::wake
