#pragma once
// The three callbacks through which the desktop tells the program about the user's actions
// outside the page: closing a window, pressing a global shortcut and choosing a tray-menu
// entry. They decide what keeps running when a window closes, who may
// start listening or a meeting, and which tray choices need a signed-in user.
//
// Threads: the desktop calls each of them on the main thread; they return quickly (toggling a
// meeting and telling the person something in a notification are started as tasks).

#include <string_view>

#include "platform/platform.h"

namespace kelo {

struct Shell;

enum class KeyState { Pressed, Released };

// What the user is told when "Quit" would lose a meeting that is recorded or still saved.
inline constexpr std::string_view kQuitDuringMeeting =
    "Kelo is still recording or saving your meeting notes. Stop the meeting and let it finish "
    "saving before you quit.";

// A close request that must not happen is prevented: "main" is hidden instead (Kelo stays in the
// tray) or, while no tray host shows the tray, Kelo quits as the tray's Quit does; "splash" ends
// the greeting, which destroys it. Every other window closes.
void on_window_event(Shell& shell, platform::WindowEvent& event);

// A press of a registered shortcut: the meeting shortcut toggles a meeting, any other starts
// listening; both only for a signed-in user.
void on_shortcut(const Shell& shell, std::string_view shortcut, KeyState state);

void on_tray_menu(const Shell& shell, std::string_view id);

}  // namespace kelo
