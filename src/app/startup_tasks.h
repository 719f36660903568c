// The start-up tasks: once per start, a few seconds after the window is shown, the backup reminder,
// the automatic Takeout import of new archives and the monthly integrity check. They talk to the
// user only through desktop notifications and watch-log lines, and report no failure of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

struct App;

// What the start-up tasks take from the outside world; tests replace each of them.
struct StartupHooks {
    // The current time in seconds since the Unix epoch (UTC).
    std::function<std::int64_t()> now;
    // Waits before the tasks begin (4 s in the program).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Shows a desktop notification; failures are dropped.
    std::function<void(const std::string& body)> notify;
};

// The system clock, a real sleep and the shell's notifications.
StartupHooks default_startup_hooks(App& app);

// The body of the start-up tasks thread. After the wait: nothing at all but a watch-log line that
// says why while settings.json could not be read (Store::require_read); then the removal of what a
// repair or a set-aside cut by a kill left taken aside (remove_aside_leftovers); nothing more when
// downloadDir is empty;
// the reminder when reminderDays > 0 and the last backup is that old (or unknown); then the
// automatic import when takeoutAuto is on and sourceDir holds archives the Takeout registry does not
// know, announced once the import has started; and the monthly integrity check when
// integrityMonthly is on and lastIntegrityAt is 30 days old or unknown, which stamps
// lastIntegrityAt and notifies when it finds truncated, empty or interrupted files. Each of the two
// runs only when backup_ready_for_automatic_task accepts the backup folder (an unplugged disk is
// neither imported into nor checked, and its mount point is never created); otherwise a due task
// sends a watch-log line that says why and stamps nothing. Runs on its own thread; returns when done.
void startup_tasks(App& app, const StartupHooks& hooks);

} // namespace velmora
