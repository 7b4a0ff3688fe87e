#pragma once
// Subsystems for the tests whose every operation is a replaceable function, so a test counts or
// scripts exactly what reaches the voice thread, the wake loader, meetings, the computer loop
// and the background loops. Unset functions do nothing (and answer success); the wake phrase
// and the voice files' check follow simple rules of their own, close to the real ones.
//
//   testing::FakeSubsystems fakes;
//   fakes.voice->on_start_listening = [&](platform::App&) { ++listens; return ok_status(); };
//   auto state = std::make_shared<AppState>(app, path, prefs, session, fakes.record());

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/http.h"
#include "state/subsystems.h"

namespace kelo::testing {

// "Hey " and the name's words (letters, other scripts' bytes and inner apostrophes kept), or
// "Hey Kelo" for a name without words, the name "Kelo" or one that starts with "hey".
inline std::string fake_wake_phrase(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    auto first = word.find_first_not_of('\'');
    auto last = word.find_last_not_of('\'');
    if (first != std::string::npos) words.push_back(word.substr(first, last - first + 1));
    word.clear();
  };
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u))
      finish();
    else if (u >= 0x80 || std::isalpha(u) || c == '\'')
      word += c;
  }
  finish();
  auto lower = [](std::string w) {
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w;
  };
  if (words.empty() || (words.size() == 1 && lower(words[0]) == "kelo") || lower(words[0]) == "hey")
    return "Hey Kelo";
  std::string text = "Hey";
  for (const auto& w : words) text += " " + w;
  return text;
}

// Both download markers exist and "runtime-verified.zip" is a regular file.
inline bool fake_assets_ready(const std::filesystem::path& root) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(root / ".runtime.ok", ec)) &&
         std::filesystem::exists(std::filesystem::symlink_status(root / ".model.ok", ec)) &&
         std::filesystem::is_regular_file(root / "runtime-verified.zip", ec);
}

class FakeVoice final : public VoiceControl {
 public:
  void install(platform::App&, AppState&) override {}
  std::function<void(platform::App&, modes::VoiceMode, const std::optional<std::string>&,
                     const std::optional<std::string>&)>
      on_spawn;
  std::function<Status(platform::App&)> on_start_listening;
  std::function<void(platform::App&)> on_cancel_listening, on_stop_speaking, on_stop_playback;
  std::function<void(platform::App&, modes::VoiceMode)> on_set_mode;
  std::function<Status(platform::App&, bool)> on_mic_test;
  std::function<bool(platform::App&)> on_pause_playback, on_resume_playback, on_idle;
  std::function<void(platform::App&, std::string)> on_announce;
  std::function<void(platform::App&, const std::optional<std::string>&)> on_set_input_device;
  std::function<void(platform::App&, const std::string&)> on_set_output_device;
  std::function<Status(platform::App&, std::string_view)> on_speak_text;
  std::function<Status(platform::App&, const Json&)> on_preview_voice;
  std::function<Result<Json>(platform::App&, std::string_view)> on_voice_options;
  std::function<Result<Json>(platform::App&, const Json&)> on_save_voice;
  std::function<void()> on_shut_down;

  void spawn(platform::App& app, modes::VoiceMode mode, const std::optional<std::string>& in,
             const std::optional<std::string>& out) override {
    if (on_spawn) on_spawn(app, mode, in, out);
  }
  Status start_listening(platform::App& app) override {
    return on_start_listening ? on_start_listening(app) : ok_status();
  }
  void cancel_listening(platform::App& app) override {
    if (on_cancel_listening) on_cancel_listening(app);
  }
  void set_mode(platform::App& app, modes::VoiceMode mode) override {
    if (on_set_mode) on_set_mode(app, mode);
  }
  Status mic_test(platform::App& app, bool on) override {
    return on_mic_test ? on_mic_test(app, on) : ok_status();
  }
  void set_input_device(platform::App& app, const std::optional<std::string>& name) override {
    if (on_set_input_device) on_set_input_device(app, name);
  }
  void set_output_device(platform::App& app, const std::string& name) override {
    if (on_set_output_device) on_set_output_device(app, name);
  }
  void stop_speaking(platform::App& app) override {
    if (on_stop_speaking) on_stop_speaking(app);
  }
  void stop_playback(platform::App& app) override {
    if (on_stop_playback) on_stop_playback(app);
  }
  bool pause_playback(platform::App& app) override {
    return on_pause_playback ? on_pause_playback(app) : false;
  }
  bool resume_playback(platform::App& app) override {
    return on_resume_playback ? on_resume_playback(app) : false;
  }
  bool idle(platform::App& app) override { return on_idle ? on_idle(app) : false; }
  void announce(platform::App& app, std::string audio) override {
    if (on_announce) on_announce(app, std::move(audio));
  }
  Status speak_text(platform::App& app, std::string_view text) override {
    return on_speak_text ? on_speak_text(app, text) : ok_status();
  }
  Status preview_voice(platform::App& app, const Json& choices) override {
    return on_preview_voice ? on_preview_voice(app, choices) : ok_status();
  }
  Result<Json> voice_options(platform::App& app, std::string_view page_token) override {
    if (on_voice_options) return on_voice_options(app, page_token);
    return Json(nullptr);
  }
  Result<Json> save_voice(platform::App& app, const Json& choices) override {
    if (on_save_voice) return on_save_voice(app, choices);
    return Json(nullptr);
  }
  void shut_down() override {
    if (on_shut_down) on_shut_down();
  }
};

class FakeWake final : public WakeControl {
 public:
  void install(platform::App&, AppState&) override {}
  std::function<void(platform::App&)> on_start_loader;
  std::function<std::string(std::string_view)> on_phrase_text;
  std::function<bool(const std::filesystem::path&)> on_assets_ready;
  std::function<Status(platform::App&)> on_prepare_voice;
  std::function<void()> on_shut_down;

  void start_loader(platform::App& app) override {
    if (on_start_loader) on_start_loader(app);
  }
  std::string phrase_text(std::string_view name) override {
    return on_phrase_text ? on_phrase_text(name) : fake_wake_phrase(name);
  }
  bool assets_ready(const std::filesystem::path& root) override {
    return on_assets_ready ? on_assets_ready(root) : fake_assets_ready(root);
  }
  Status prepare_voice(platform::App& app) override {
    return on_prepare_voice ? on_prepare_voice(app) : ok_status();
  }
  void shut_down() override {
    if (on_shut_down) on_shut_down();
  }
};

class FakeMeetings final : public MeetingControl {
 public:
  std::function<void(platform::App&)> on_install, on_toggle;
  std::function<bool(platform::App&)> on_busy;
  std::function<Result<Json>(platform::App&, const std::optional<std::string>&)> on_start;
  std::function<Json(platform::App&)> on_stop, on_state;
  std::function<void()> on_shut_down;

  void install(platform::App& app, AppState&) override {
    if (on_install) on_install(app);
  }
  bool busy(platform::App& app) override { return on_busy ? on_busy(app) : false; }
  void toggle(platform::App& app) override {
    if (on_toggle) on_toggle(app);
  }
  Result<Json> start(platform::App& app, const std::optional<std::string>& title) override {
    if (on_start) return on_start(app, title);
    return Json::object();
  }
  Json stop(platform::App& app) override { return on_stop ? on_stop(app) : Json::object(); }
  Json state(platform::App& app) override { return on_state ? on_state(app) : Json::object(); }
  void shut_down() override {
    if (on_shut_down) on_shut_down();
  }
};

class FakeComputer final : public ComputerControl {
 public:
  std::function<void(platform::App&)> on_install, on_kick;
  std::function<void(std::string_view, bool)> on_answer;
  std::function<void()> on_shut_down;

  void install(platform::App& app, AppState&) override {
    if (on_install) on_install(app);
  }
  void kick(platform::App& app) override {
    if (on_kick) on_kick(app);
  }
  void answer(std::string_view id, bool yes) override {
    if (on_answer) on_answer(id, yes);
  }
  Json activity() override { return Json::array(); }
  Json pending_cards() override { return Json::array(); }
  void shut_down() override {
    if (on_shut_down) on_shut_down();
  }
};

class FakeBackground final : public BackgroundControl {
 public:
  void install(platform::App&, AppState&) override {}
  std::function<void(platform::App&)> on_start_briefs, on_start_agent_name;
  std::function<void()> on_shut_down;
  std::shared_ptr<api::Abort> closing_token = std::make_shared<api::Abort>();

  void start_briefs(platform::App& app) override {
    if (on_start_briefs) on_start_briefs(app);
  }
  void start_agent_name(platform::App& app) override {
    if (on_start_agent_name) on_start_agent_name(app);
  }
  void briefs_soon(platform::App&) override {}
  void after_sign_in(platform::App&) override {}
  Result<api::UserInfo> user_info(platform::App&) override { return api::UserInfo{}; }
  std::uint64_t uptime_s(platform::App&) const override { return 0; }
  std::shared_ptr<api::Abort> closing() const override { return closing_token; }
  void shut_down() override {
    if (on_shut_down) on_shut_down();
  }
};

// A record with every member faked, and typed access to the fakes.
struct FakeSubsystems {
  std::shared_ptr<FakeVoice> voice = std::make_shared<FakeVoice>();
  std::shared_ptr<FakeWake> wake = std::make_shared<FakeWake>();
  std::shared_ptr<FakeMeetings> meetings = std::make_shared<FakeMeetings>();
  std::shared_ptr<FakeComputer> computer = std::make_shared<FakeComputer>();
  std::shared_ptr<FakeBackground> background = std::make_shared<FakeBackground>();
  std::shared_ptr<updates::Updates> updates = std::make_shared<updates::Updates>();

  std::shared_ptr<Subsystems> record() const {
    return std::make_shared<Subsystems>(
        Subsystems{voice, wake, meetings, computer, background, updates});
  }
};

}  // namespace kelo::testing
