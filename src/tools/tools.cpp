#include "tools/tools.h"

#include "core/lang.h"
#include "media/backup_dir.h"
#include "tools/integrity.h"
#include "tools/maintenance.h"

#include <exception>
#include <tbb/task_arena.h>
#include <thread>

namespace velmora {

namespace {

bool guarded(const std::string& name) {
    return name == "thumbs_missing" || name == "index_existing" || name == "integrity_apply" ||
           name == "duplicates_resolve";
}

bool needs_no_backup(const std::string& name) {
    return name == "ffmpeg_install" || name == "map_relief_install";
}

Result<json> dispatch(const ToolRun& run) {
    // The run's own arena: its workers are not shared with the gallery's parallel work.
    tbb::task_arena arena;
    if (run.name == "thumbs_missing")
        return thumbs_missing(arena, run.root, *run.job);
    if (run.name == "index_existing")
        return index_existing(arena, run.root, *run.job, run.env.index_file);
    if (run.name == "integrity_check")
        return integrity_check(arena, *run.job, run.root);
    if (run.name == "integrity_apply")
        return integrity_apply(*run.job, run.root, run.args);
    return fail(msgf("outil inconnu : {}", "unknown tool: {}", run.name));
}

} // namespace

Result<void> start_tool(Tools& tools, const ToolEnv& env, const std::string& name, const json& args) {
    if (guarded(name) && env.busy_reason) {
        if (auto reason = env.busy_reason())
            return fail(*reason);
    }
    std::filesystem::path root;
    if (!needs_no_backup(name)) {
        ASSIGN_OR_RETURN(root, require_backup_dir(*env.store));
    }
    if (!tools.job->begin(name))
        return fail(msg("Un outil est déjà en cours", "A tool is already running"));

    ToolRun run{name, root, args, tools.job, env};
    std::thread([emit = env.emit, job = tools.job] { tool_progress_ticker(emit, job); }).detach();
    std::thread([run = std::move(run)] { run_tool(run); }).detach();
    return {};
}

void run_tool(const ToolRun& run) {
    Result<json> outcome = json(nullptr);
    try {
        outcome = dispatch(run);
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    } catch (...) {
        outcome = fail(msgf("outil {} interrompu", "tool {} aborted", run.name));
    }
    JobState& job = *run.job;
    job.paused = false;
    job.running = false;
    const JobStatus status = job.snapshot();
    emit_job_progress(run.env.emit, "tool-progress", status, job.take_log());
    if (run.env.emit) {
        try {
            run.env.emit("tool-done", tool_done_payload(run.name, outcome));
        } catch (...) {
            // A failed emit is ignored.
        }
    }
}

void tool_progress_ticker(const EmitFn& emit, const std::shared_ptr<JobState>& job) {
    try {
        job_progress_ticker(emit, "tool-progress", job, std::chrono::milliseconds(300));
    } catch (...) {
        // The ticker only reports; the job goes on.
    }
}

std::string tool_done_payload(const std::string& name, const Result<json>& outcome) {
    json payload = json::object();
    payload["name"] = name;
    if (outcome)
        payload["result"] = *outcome;
    else
        payload["error"] = outcome.error().message;
    return dump_compact(payload);
}

} // namespace velmora
