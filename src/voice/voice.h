#pragma once
// The voice thread's vocabulary and its handle.
//
// The voice thread ("kelo-voice", voice_loop.h) is the one place where the state of a spoken
// conversation lives. Everything else drives it only by sending a `Cmd` through its handle
// `voice::Voice`; it answers with events to the page, the voice status and the idle flag.
//
// Entry points for other subsystems:
// - the meeting recorder sends `Meeting{true}` before it opens the microphone and `Meeting{false}`
//   when it has let it go (`Voice::set_meeting`): the thread drops any turn in progress and closes
//   its own microphone while a meeting runs, unless the microphone meter is on;
// - the brief announcer reads `Voice::idle()` and sends `Announce` with the encoded audio;
// - the wake-phrase loader moves a `WakeDetector` in with `SetWake`.
//
// Thread-safe: the handle may be copied and used from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "state/modes.h"
#include "voice/channel.h"
#include "voice/player.h"

namespace kelo::voice {

// A wake-phrase detector, used only on the voice thread once moved in.
class WakeDetector {
 public:
  virtual ~WakeDetector() = default;
  // Feeds one frame; true when the wake phrase was just heard.
  virtual bool process(std::span<const std::int16_t> frame) = 0;
  // The audio kept from the wake phrase on and whether the speaker went on talking after it;
  // taking it leaves none.
  virtual std::optional<std::pair<std::vector<std::int16_t>, bool>> take_audio() = 0;
  // Forgets everything heard so far.
  virtual void reset() = 0;
};

// How a turn ended, as the worker reports it back.
enum class After : std::uint8_t {
  Normal = 0,
  Failed = 1,
  EndConversation = 2,  // the reply ended the conversation
  Sleep = 3,            // the reply asked the assistant to sleep
};

struct StartListening {};
struct CancelListening {};
struct SetWake {
  std::unique_ptr<WakeDetector> detector;
};
struct SetMode {
  modes::VoiceMode mode;
};
struct TurnDone {
  After after;
  std::uint64_t turn;
};
struct Meeting {
  bool on;
};
struct Speaking {
  bool on;
};
struct SetInputDevice {
  std::optional<std::string> name;
};
struct MicTest {
  bool on;
};
struct Announce {
  std::vector<std::uint8_t> audio;
};
struct StopSpeaking {};
struct ReplyReady {
  After after;
  std::uint64_t turn;
};

// The twelve messages that drive the voice thread.
using Cmd = std::variant<StartListening, CancelListening, SetWake, SetMode, TurnDone, Meeting,
                         Speaking, SetInputDevice, MicTest, Announce, StopSpeaking, ReplyReady>;

// The thread's handle: made by `VoiceService` when it spawns the thread, and given by the
// entry to the subsystems that talk to the thread directly.
class Voice {
 public:
  Voice(Sender<Cmd> tx, player::Player player, std::shared_ptr<std::atomic<bool>> idle)
      : tx_(std::move(tx)), player_(std::move(player)), idle_(std::move(idle)) {}

  // A failed send (the thread is gone) is ignored.
  void send(Cmd cmd) const { (void)tx_.send(std::move(cmd)); }
  const player::Player& player() const { return player_; }
  // True while no turn, read-aloud or meeting is under way and the assistant is not asleep.
  bool idle() const { return idle_->load(); }

  void set_meeting(bool on) const { send(Meeting{on}); }
  void announce(std::vector<std::uint8_t> audio) const { send(Announce{std::move(audio)}); }
  Sender<Cmd> sender() const { return tx_; }

 private:
  Sender<Cmd> tx_;
  player::Player player_;
  std::shared_ptr<std::atomic<bool>> idle_;
};

}  // namespace kelo::voice
