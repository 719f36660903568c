// The tool runner: one maintenance job at a time in the job slot of `Tools`.
//
// start_tool checks, claims the slot and starts the job's two threads (core/job.h), the progress
// ticker and the runner; it returns at once. The runner runs the tool, then always ends the same way:
// clears paused and running, emits a last "tool-progress" and then "tool-done". Commands read and flip
// the slot's flags from any thread.
#pragma once

#include "core/job.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/store.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct Tools {
    std::shared_ptr<JobState> job = std::make_shared<JobState>();
};

// What a tool run needs from the application.
struct ToolEnv {
    std::shared_ptr<Store> store;
    EmitFn emit;
    // Why the tools that change the backup may not start (settings that could not be read, an
    // import or the sync running); nullopt when they may.
    std::function<std::optional<std::string>()> busy_reason;
    // The fingerprint index file (sync-index.txt in the data folder).
    std::filesystem::path index_file;
    // Opens a folder and everything below it to the web view's asset scope; a refusal is the
    // caller's to ignore. Unset: nothing is opened.
    std::function<Result<void>(const std::filesystem::path&)> allow_asset_folder;
};

// Starts the named tool with its arguments (null when absent). Refusals, in this order: "unknown
// tool: {}" for a name no tool has (the name cut to kShownNameBytes, cut_text; nothing is stored),
// the busy reason (for the tools that change the backup or its index), the settings' unread error for
// the two installers (Store::require_read), "Choose a backup folder first." (all but the two
// installers), "A tool is already running". Any thread; callers hold the
// application's start lock.
Result<void> start_tool(Tools& tools, const ToolEnv& env, const std::string& name, const json& args);

// What the runner thread receives from start_tool.
struct ToolRun {
    std::string name;
    std::filesystem::path root;
    json args;
    std::shared_ptr<JobState> job;
    ToolEnv env;
};

// "tool-progress" every 300 ms while a tool runs, then once more.
inline constexpr std::chrono::milliseconds kToolProgressPeriod{300};

// The lifecycle of one tool run: its progress and done events and its work.
JobLaunch tool_launch(ToolRun run);

// The body of the runner thread (public for tests that run it inline).
void run_tool(const ToolRun& run);

// The "tool-done" payload: {"name", "result"} or {"error", "name"}, keys in ascending order. The result
// is moved into the payload, never copied: a check's answer may hold many issues.
std::string tool_done_payload(const std::string& name, Result<json> outcome);

// The same with a result given as compact JSON text, written as it is.
std::string tool_done_payload_text(const std::string& name, std::string_view result_text);

} // namespace velmora
