// Memory across voice turns, as the overlay lives them (run by hand under a display):
//   scripts/test-env build/release/bench/desktop/kelo-overlay-turns [turns] [shown s] [hidden s]
// The real GtkApp with the configuration's main and overlay windows, both hidden at first, as
// between turns; each turn shows the overlay (its page draws the character), hides it again,
// and leaves it hidden long enough for anything that a hidden window lets go of to go. After
// each turn it prints the memory of the whole process tree (USS and PSS), and at the end the
// growth per turn after the first beside the goal (2 MiB a turn) and the ratio.
// Defaults: 10 turns, 6 s shown, 25 s hidden. Not a test: it asserts nothing.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/gtk/gtk_app.h"
#include "process_tree.h"

namespace {

using namespace std::chrono_literals;

class MemoryKeyring final : public kelo::platform::Keyring {
 public:
  kelo::Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
    return std::optional<std::string>{};
  }
  kelo::Status write(std::string_view, std::string_view, std::string_view) override {
    return kelo::ok_status();
  }
  kelo::Status remove(std::string_view, std::string_view) override { return kelo::ok_status(); }
};

// USS and PSS of the tree, in MiB.
std::pair<double, double> tree_memory(pid_t root) {
  const kelo::bench::Memory m = kelo::bench::tree_memory(root);
  return {m.uss_kib / 1024.0, m.pss_kib / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelo::platform::gtk;
  const int turns = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const auto shown = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 6);
  const auto hidden = std::chrono::seconds(argc > 3 ? std::max(1, std::atoi(argv[3])) : 25);
  const auto& config = kelo::config::app_config();
  MemoryKeyring keyring;
  Options options;
  options.instance_id = "com.voruvudezivev.kelo.turns" + std::to_string(getpid());
  GtkApp app(config, keyring, options);

  std::atomic<bool> loaded{false};
  app.on_page_loaded([&loaded](std::string_view label) {
    if (label == "overlay") loaded = true;
  });
  app.set_command_handler([](Invocation call) {
    if (call.name != "session") return false;
    call.responder.resolve(nullptr);
    return true;
  });
  std::jthread driver;
  app.on_ready([&]() -> kelo::Status {
    for (const auto& def : config.windows) {
      if (def.label != "main" && def.label != "overlay") continue;
      if (auto made = app.create_window(def, false); !made) return made;
    }
    driver = std::jthread([&, turns, shown, hidden](std::stop_token stop) {
      while (!loaded && !stop.stop_requested()) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(2s);
      auto [uss0, pss0] = tree_memory(getpid());
      std::printf("before the first turn: USS %.1f MiB, PSS %.1f MiB\n", uss0, pss0);
      std::vector<double> uss;
      for (int t = 1; t <= turns && !stop.stop_requested(); ++t) {
        app.run_on_main([&app] { (void)app.show_window("overlay"); });
        std::this_thread::sleep_for(shown);
        app.run_on_main([&app] { (void)app.hide_window("overlay"); });
        std::this_thread::sleep_for(hidden);
        auto [u, p] = tree_memory(getpid());
        uss.push_back(u);
        std::printf("after turn %2d: USS %.1f MiB, PSS %.1f MiB\n", t, u, p);
        std::fflush(stdout);
      }
      if (uss.size() >= 2) {
        double per_turn = (uss.back() - uss.front()) / static_cast<double>(uss.size() - 1);
        std::printf(
            "USS growth after the first turn: %.2f MiB a turn over %zu turns; goal 2.00 MiB; "
            "ratio %.2f\n",
            per_turn, uss.size() - 1, per_turn / 2.0);
      }
      std::fflush(stdout);
      app.exit(0);
    });
    return kelo::ok_status();
  });
  int code = app.run(1, argv);  // the figures above are ours, not the application's
  if (driver.joinable()) {
    driver.request_stop();
    driver.join();
  }
  return code;
}
