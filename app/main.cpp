// The executable's entry and its composition: every subsystem is built here with what it uses
// and handed to run(), which gives it to the shell and shuts it down when Kelo quits.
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
  using namespace kelo;
  auto parts = std::make_shared<Subsystems>(Subsystems{
      .voice = std::make_shared<voice::VoiceService>(),
      .wake = std::make_shared<wake::WakeService>(),
      .meetings = std::make_shared<meeting::MeetingService>(),
      .computer = std::make_shared<computer::Loop>(),
      .background = std::make_shared<conversations::Background>(
          conversations::Background::Options{&started_at}),
  });
  return run(argc, argv, std::move(parts));
}
