// The long-job kinds of the application in one list, and the check shared by the imports, the sync,
// the reset of the fingerprint index and the tools that change the backup before they start.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct App;

// One long-job kind: its name, its running flag and, for the kinds that keep the others from changing
// the backup, the localized reason the busy check gives while it runs.
struct JobKind {
    std::string name;
    const std::atomic<bool>* running = nullptr;
    std::optional<std::string> busy_text;
    // Asks the kind's job to stop (the quit before an update's hand-over).
    std::atomic<bool>* stop = nullptr;
};

// Every kind whose state the app holds, the ones of the busy check first, in its order. This is the one
// place that names the kinds; a new long job adds its line here. Any thread.
std::vector<JobKind> job_kinds(App& app);

// The localized reason why a Takeout import, a folder import or a sync is running (first match in
// that order), or nullopt. The tools, the face analysis and the update are not part of it. Any
// thread; callers that go on to start a job hold App::start_mutex around the check and the start.
std::optional<std::string> busy_reason(App& app);

// Why nothing may be written into the backup now: the settings' unread_error while settings.json could
// not be read at start-up (the record does not name the user's folders), else busy_reason. The one
// check of every start that writes into the backup (imports, sync, the index's reset, the tools that
// change the backup). Same threads and lock as busy_reason.
std::optional<std::string> write_refusal(App& app);

} // namespace velmora
