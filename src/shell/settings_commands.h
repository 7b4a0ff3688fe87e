#pragma once
// The bodies of the settings, reset, link, appearance and update commands; their rows are in
// the command table (commands.cpp).

#include "shell/commands.h"

namespace kelo::commands::settings {

Reply set_prefs(const Call& call);
Reply reset_computer(const Call& call);
Reply open_url(const Call& call);
Reply open_signup(const Call& call);
Reply appearance(const Call& call);
Reply appearance_icon(const Call& call);
Reply appearance_file(const Call& call);
Reply check_update(const Call& call);
Reply install_update(const Call& call);

}  // namespace kelo::commands::settings
