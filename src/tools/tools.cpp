#include "tools/tools.h"

#include "core/lang.h"
#include "core/text.h"
#include "media/backup_dir.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "tools/duplicates.h"
#include "tools/geo.h"
#include "tools/installs.h"
#include "tools/integrity.h"
#include "tools/maintenance.h"
#include "tools/mirror.h"

#include <exception>
#include <string>
#include <tbb/task_arena.h>
#include <utility>

namespace velmora {

namespace {

bool guarded(const std::string& name) {
    return name == "thumbs_missing" || name == "index_existing" || name == "integrity_apply" ||
           name == "duplicates_resolve";
}

bool needs_no_backup(const std::string& name) {
    return name == "ffmpeg_install" || name == "map_relief_install";
}

bool is_tool(const std::string& name) {
    return guarded(name) || needs_no_backup(name) || name == "mirror" || name == "geo_scan" ||
           name == "integrity_check" || name == "duplicates_find";
}

// A name of any length may come from the page: the text shows its start only.
std::string unknown_tool_text(const std::string& name) {
    return msgf("outil inconnu : {}", "unknown tool: {}", cut_text(name, kShownNameBytes));
}

Result<json> dispatch(const ToolRun& run) {
    // The run's own arena: its workers are not shared with the gallery's parallel work.
    tbb::task_arena arena;
    if (run.name == "thumbs_missing")
        return thumbs_missing(arena, run.root, *run.job);
    if (run.name == "index_existing")
        return index_existing(arena, run.root, *run.job, run.env.index_file);
    if (run.name == "integrity_apply")
        return integrity_apply(*run.job, run.root, run.args);
    if (run.name == "duplicates_find")
        return duplicates_find(arena, *run.job, run.root);
    if (run.name == "duplicates_resolve")
        return duplicates_resolve(*run.job, run.root, run.args);
    if (run.name == "ffmpeg_install")
        return ffmpeg_install(*run.job);
    if (run.name == "map_relief_install")
        return map_relief_install(*run.job);
    if (run.name == "mirror")
        return run_mirror(*run.job, run.root, *run.env.store);
    return fail(unknown_tool_text(run.name));
}

// A run that answered stopped keeps saying so in its status, before its last progress event: the
// status is what a page shown again later reads of it (tool_status), and without this it would read
// as the step that the stop cut, still under way.
void say_stopped(JobState& job) {
    const std::string was = job.snapshot().status;
    job.set_status(was.empty() ? msg("Arrêté avant la fin", "Stopped before the end")
                               : msgf("Arrêté avant la fin — {}", "Stopped before the end — {}", was));
}

// The run's done payload. The photo positions write their own JSON text (their number forms are
// fixed), which goes into the payload as it is; it holds "stopped":true only as its own member (a
// quote inside a text is escaped). The integrity check writes its own text too (its issues may be
// many).
std::string run_payload(const ToolRun& run) {
    if (run.name == "geo_scan") {
        tbb::task_arena arena;
        auto allow = [&run](const std::filesystem::path& dir) {
            if (run.env.allow_asset_folder)
                (void)run.env.allow_asset_folder(dir);
        };
        std::string result = run_geo_scan(arena, run.root, *run.job, config_dir(), allow);
        if (result.find("\"stopped\":true") != std::string::npos)
            say_stopped(*run.job);
        return tool_done_payload_text(run.name, result);
    }
    if (run.name == "integrity_check") {
        // Written as text: the answer of a check that found many issues goes out as soon as it is read.
        tbb::task_arena arena;
        const IntegrityCheckText checked = integrity_check_text(arena, *run.job, run.root);
        if (checked.stopped)
            say_stopped(*run.job);
        return tool_done_payload_text(run.name, checked.json);
    }
    Result<json> outcome = dispatch(run);
    if (outcome && outcome->is_object()) {
        const auto stopped = outcome->find("stopped");
        if (stopped != outcome->end() && stopped->is_boolean() && stopped->get<bool>())
            say_stopped(*run.job);
    } else if (!outcome && run.job->stop.load()) {
        // The downloads (FFmpeg, the relief) end a stopped run with their cancel as the error.
        say_stopped(*run.job);
    }
    return tool_done_payload(run.name, std::move(outcome));
}

} // namespace

Result<void> start_tool(Tools& tools, const ToolEnv& env, const std::string& name, const json& args) {
    // Refused before the job slot takes the name, which tool_status would then answer.
    if (!is_tool(name))
        return fail(unknown_tool_text(name));
    if (guarded(name) && env.busy_reason) {
        if (auto reason = env.busy_reason())
            return fail(*reason);
    }
    // The installers need no backup folder, but settings that could not be read keep every writer still.
    if (needs_no_backup(name) && env.store)
        RETURN_IF_ERROR(env.store->require_read());
    std::filesystem::path root;
    if (!needs_no_backup(name)) {
        ASSIGN_OR_RETURN(root, require_backup_dir(*env.store));
    }
    if (!tools.job->begin(name))
        return fail(msg("Un outil est déjà en cours", "A tool is already running"));
    ToolRun run{name, root, args, tools.job, env};
    return start_job(job_flags(tools.job), tool_launch(std::move(run)));
}

JobLaunch tool_launch(ToolRun run) {
    JobLaunch launch;
    launch.name = run.name;
    launch.emit = run.env.emit;
    launch.progress_event = "tool-progress";
    launch.period = kToolProgressPeriod;
    launch.progress = [job = run.job] { return job_state_progress(*job); };
    launch.done_event = "tool-done";
    launch.report = job_state_report(run.job);
    launch.error_done = [name = run.name](const std::string& reason) {
        return tool_done_payload(name, fail(reason));
    };
    launch.work = [run = std::move(run)] { return run_payload(run); };
    return launch;
}

void run_tool(const ToolRun& run) {
    run_job_thread(job_flags(run.job), tool_launch(run));
}

std::string tool_done_payload(const std::string& name, Result<json> outcome) {
    json payload = json::object();
    payload["name"] = name;
    if (outcome)
        payload["result"] = std::move(*outcome);
    else
        payload["error"] = outcome.error().message;
    return dump_compact(payload);
}

std::string tool_done_payload_text(const std::string& name, std::string_view result_text) {
    std::string payload = "{\"name\":";
    append_json_string(payload, name);
    payload += ",\"result\":";
    payload += result_text;
    payload += '}';
    return payload;
}

} // namespace velmora
