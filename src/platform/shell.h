// The platform interface: what the portable core asks of the desktop shell.
//
// The shell fills one Shell record at start-up; the core calls its functions. Tests fill it with
// recording fakes. Every function may be called from any thread unless its comment says otherwise.
#pragma once

#include "core/result.h"

#include <functional>
#include <string>

namespace velmora {

struct Shell {
    // Runs the function on the main (UI) thread, soon; never inline. Used to hand answers and events
    // back to the thread that owns the web view.
    std::function<void(std::function<void()>)> post_to_main;

    // Sends an event with its JSON payload to the web view. Any thread; delivery is marshalled.
    std::function<void(const std::string& event, const std::string& payload_json)> emit;

    // Opener: an address or a file with the system's default handler; reveal a file in the file manager.
    // The error is the opener's own text. Main thread.
    std::function<Result<void>(const std::string& url)> open_url;
    std::function<Result<void>(const std::string& path)> open_path;
    std::function<Result<void>(const std::string& path)> reveal_path;

    // Puts the text on the system clipboard. The error is the shell's own text. Main thread.
    std::function<Result<void>(const std::string& text)> clipboard_set_text;

    // A desktop notification titled with the product name; failures are dropped.
    std::function<void(const std::string& body)> notify;

    // Start at login: whether the per-user entry exists, and writing or removing it.
    std::function<Result<bool>()> autostart_get;
    std::function<Result<void>(bool enabled)> autostart_set;

    // Ends the event loop soon; the program then exits with code 0 (a settings save in progress
    // finishes first). Only the update's hand-over calls it, after the jobs were asked to stop.
    std::function<void()> quit;
};

} // namespace velmora
