// tray-host: the tests' tray host as a program, for the end-to-end suite. It owns the
// StatusNotifierWatcher name on the session bus (DBUS_SESSION_BUS_ADDRESS), prints "ready" once
// it does, and answers one line per command read from standard input:
//
//   has LABEL      "yes" when the tray's menu has an entry labelled LABEL now, else "no"
//   choose LABEL   clicks that entry as a panel does: "ok", or "no" when there is none
//
// It ends when standard input ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tray_host.h"

int main() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    std::fprintf(stderr, "tray-host: DBUS_SESSION_BUS_ADDRESS is not set\n");
    return 2;
  }
  kelo::testing::TrayHost host(address);
  for (int i = 0; i < 500 && !host.ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!host.ready()) {
    std::fprintf(stderr, "tray-host: could not own the watcher's name\n");
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("has ", 0) == 0) {
      std::cout << (host.has(line.substr(4)) ? "yes" : "no") << std::endl;
    } else if (line.rfind("choose ", 0) == 0) {
      std::cout << (host.choose(line.substr(7)) ? "ok" : "no") << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
