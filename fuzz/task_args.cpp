// A task's arguments as the server might send them: what the approval card shows is exactly
// what would run, or the task is refused before anything is shown. The first byte picks the
// kind, the rest is the arguments' JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "computer/approvals.h"
#include "computer/args.h"
#include "computer/command.h"
#include "computer/text.h"
#include "util/json.h"

namespace {

namespace tasks = kelo::computer_tasks;
using kelo::Json;

void require(bool ok) {
  if (!ok) std::abort();
}

// Notes the command it was asked to run instead of running it.
class Recorder final : public tasks::ProcessRunner {
 public:
  kelo::Result<tasks::Captured> run(const tasks::CommandLine& command, std::uint32_t) override {
    ran = command;
    tasks::Captured captured;
    captured.wait_status = 0;
    return captured;
  }
  std::optional<tasks::CommandLine> ran;
};

constexpr std::string_view kKinds[] = {"run_command", "read_file", "list_files", "find_files"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view kind = kKinds[data[0] % std::size(kKinds)];
  auto args =
      kelo::json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!args) return 0;

  kelo::api::DeviceTask task;
  task.id = "t";
  task.kind = std::string(kind);
  task.args = *args;
  // The loop refuses such a task: nothing is shown and nothing runs.
  if (tasks::repeats_a_key(task.args)) return 0;

  const Json card = kelo::computer::card_payload(task, false);
  const std::string detail = card["detail"].get<std::string>();
  const tasks::Args read(task.args);
  if (kind == "run_command") {
    Recorder recorder;
    (void)tasks::run_command(task.args, recorder);
    const std::string shown(tasks::trim(detail));
    if (shown.empty()) {
      require(!recorder.ran);
    } else {
      require(recorder.ran.has_value());
      require(*recorder.ran == tasks::command_line(shown, card["admin"].get<bool>()));
    }
  } else if (kind == "find_files") {
    const std::string pattern = read.raw_text("pattern").value_or("");
    require(detail.rfind(pattern, 0) == 0);
  } else {
    require(std::string(tasks::trim(detail)) == read.text("path"));
  }
  return 0;
}
