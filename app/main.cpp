// The executable's entry and its composition: each subsystem that is built replaces its member
// of `Subsystems`; those left alone answer that they are not in this build.
#include <memory>

#include "computer/loop.h"
#include "conversations/background.h"
#include "meetings/meeting_service.h"
#include "run.h"
#include "shell/setup.h"
#include "state/subsystems.h"
#include "voice/service.h"
#include "voice/wake_service.h"

int main(int argc, char** argv) {
  auto parts = std::make_shared<kelo::Subsystems>();
  parts->voice = std::make_shared<kelo::voice::VoiceService>();
  parts->wake = std::make_shared<kelo::wake::WakeService>();
  parts->computer = std::make_shared<kelo::computer::Loop>();
  parts->background = std::make_shared<kelo::conversations::Background>(
      kelo::conversations::Background::Options{&kelo::started_at});
  parts->meetings = std::make_shared<kelo::meeting::MeetingService>();
  return kelo::run(argc, argv, std::move(parts));
}
