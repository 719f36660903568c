// The program's start: the Linux shell around the application.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"

namespace velmora {

// Answers `--self-check <version>` at once (exit 0 when the version is this program's), hands a
// second launch over to the running instance (exit code 0; a program started with --after-update
// first waits for the old one to end), then registers the platform services, loads the settings,
// creates the shared states, opens window `main` with its web view, runs the setup hook and the
// event loop, and ends the process when the window closes or Shell::quit is called. Never returns.
// Main thread, first thing in main().
[[noreturn]] void run(int argc, char** argv);

// True when one argument equals "--startup" exactly (case-sensitive, no "=" form).
bool is_login_start(const std::vector<std::string>& args);

// The Shell record filled with the Linux services (opener, notifications, start at login); post_to_main
// and emit deliver through the GLib main loop to the web view of `state` (a WebViewState*).
Shell make_linux_shell(void* state);

// Test-only commands, added to the table in builds with the test hooks.
void add_test_hook_commands(CommandTable& table);

} // namespace velmora
