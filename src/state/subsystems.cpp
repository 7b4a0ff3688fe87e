#include "state/subsystems.h"

#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "util/log.h"
#include "util/text.h"

namespace kelo {
namespace {

Status not_built() { return fail(std::string(kNotInThisBuild)); }

// What a person asked for through the tray or a shortcut has no page to answer it: say it in a
// notification instead.
void tell_not_built(platform::App& app) {
  if (auto shown = app.notify("Kelo", kNotInThisBuild); !shown)
    log::warn(log::kTarget, "notification: {}", shown.error().sentence);
}

class NotBuiltVoice final : public VoiceControl {
 public:
  void spawn(platform::App&, modes::VoiceMode, const std::optional<std::string>&,
             const std::optional<std::string>&) override {}
  Status start_listening(platform::App&) override { return not_built(); }
  void cancel_listening(platform::App&) override {}
  void set_mode(platform::App&, modes::VoiceMode) override {}
  Status mic_test(platform::App&, bool on) override { return on ? not_built() : ok_status(); }
  // The choice is still stored in the preferences; there is no voice thread to tell.
  void set_input_device(platform::App&, const std::optional<std::string>&) override {}
  void set_output_device(platform::App&, const std::string&) override {}
  void stop_speaking(platform::App&) override {}
  void stop_playback(platform::App&) override {}
  bool pause_playback(platform::App&) override { return false; }
  bool resume_playback(platform::App&) override { return false; }
};

class NotBuiltWake final : public WakeControl {
 public:
  void start_loader(platform::App&) override {}
  std::string phrase_text(std::string_view name) override { return default_wake_phrase_text(name); }
  bool assets_ready(const std::filesystem::path& root) override {
    return default_assets_ready(root);
  }
};

class NotBuiltMeetings final : public MeetingControl {
 public:
  void install(platform::App&) override {}
  bool busy(platform::App&) override { return false; }
  void toggle(platform::App& app) override { tell_not_built(app); }
};

class NotBuiltComputer final : public ComputerControl {
 public:
  void install(platform::App&) override {}
  void kick(platform::App&) override {}
};

class NotBuiltBackground final : public BackgroundControl {
 public:
  void start_briefs(platform::App&) override {}
  void start_agent_name(platform::App&) override {}
  void stop(platform::App&) override {}
};

}  // namespace

Status WakeControl::prepare_voice(platform::App&) { return not_built(); }

Subsystems::Subsystems()
    : voice(std::make_shared<NotBuiltVoice>()),
      wake(std::make_shared<NotBuiltWake>()),
      meetings(std::make_shared<NotBuiltMeetings>()),
      computer(std::make_shared<NotBuiltComputer>()),
      background(std::make_shared<NotBuiltBackground>()) {}

const Subsystems& subsystems(platform::App& app) {
  static const Subsystems not_built;
  if (auto registered = app.try_state<Subsystems>()) return *registered;
  return not_built;
}

std::string default_wake_phrase_text(std::string_view name) {
  auto words = text::name_words(name);
  if (words.empty() || (words.size() == 1 && text::lower(words[0]) == "kelo") ||
      text::lower(words[0]) == "hey")
    return "Hey Kelo";
  std::string text = "Hey";
  for (const auto& w : words) text += " " + w;
  return text;
}

bool default_assets_ready(const std::filesystem::path& root) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(root / ".runtime.ok", ec)) &&
         std::filesystem::exists(std::filesystem::symlink_status(root / ".model.ok", ec)) &&
         std::filesystem::is_regular_file(root / "runtime-verified.zip", ec);
}

}  // namespace kelo
