// The executable's entry and its composition: every subsystem is built here with what it uses;
// run() asks for them once the configuration is checked, gives them to the shell and shuts them
// down when Kelo quits.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "computer/loop.h"
#include "conversations/background.h"
#include "meetings/meeting_service.h"
#include "platform/gtk/gtk_app.h"
#include "run.h"
#include "shell/setup.h"
#include "state/subsystems.h"
#include "state/update_state.h"
#include "updates/updates.h"
#include "voice/service.h"
#include "voice/wake_service.h"

namespace {

kelo::conversations::Background::Options background_options() {
  kelo::conversations::Background::Options options{&kelo::started_at};
#ifdef KELO_TEST_HOOKS
  // Debug builds only: the end-to-end suite sees a name changed on the server without waiting
  // ten minutes. A release build keeps its period.
  if (const char* text = std::getenv("KELO_AGENT_NAME_PERIOD_S"); text != nullptr) {
    const std::string_view s(text);
    int seconds = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    if (error == std::errc() && end == s.data() + s.size() && seconds > 0)
      options.agent_name_period = std::chrono::seconds(seconds);
  }
#endif
  return options;
}

// Before main, as soon as the libraries are loaded: a quit signal during the rest of start-up
// ends Kelo through its own quit.
[[maybe_unused]] const bool early_quit_signals_kept =
    (kelo::platform::gtk::GtkApp::keep_early_quit_signals(), true);

// The composition; run() calls it once the compiled-in configuration is known to be sound.
std::shared_ptr<const kelo::Subsystems> compose() {
  using namespace kelo;
  auto voice = std::make_shared<voice::VoiceService>();
  auto voice_handle = [voice] { return voice->handle(); };
  wake::Options wake_options;
  wake_options.voice = voice_handle;
  auto update_flags = std::make_shared<updates::Updates>(updates::defaults());
  meeting::Deps meeting_deps;
  meeting_deps.voice = voice_handle;
  meeting_deps.updates = update_flags;
  auto parts = std::make_shared<Subsystems>(Subsystems{
      .voice = voice,
      .wake = std::make_shared<wake::WakeService>(std::move(wake_options)),
      .meetings = std::make_shared<meeting::MeetingService>(std::move(meeting_deps)),
      .computer = std::make_shared<computer::Loop>(),
      .background = std::make_shared<conversations::Background>(background_options()),
      .updates = update_flags,
  });
  return parts;
}

}  // namespace

int main(int argc, char** argv) { return kelo::run(argc, argv, compose); }
