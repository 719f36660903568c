// The second-drive copy: the "mirror" tool, its record in the settings, and the status of the mirror.
//
// The mirror holds every file that list_mirror_files lists, at the same relative path below the
// mirror folder. A copy is up to date when something is at its place with the backup file's size and
// a modification time less than 2 seconds away. Nothing on the mirror is ever deleted, and the tool
// never creates the mirror folder itself: a folder that is missing is a drive that is not plugged in,
// and its empty mount point is on the system disk.
#pragma once

#include "core/fs.h"
#include "core/job.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/store.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// The up-to-date rule: equal sizes and modification times less than 2 s apart (either way), to the
// nanosecond.
bool mirror_copy_up_to_date(const FileInfo& source, const FileInfo& copy);

// Refuses a mirror folder that is the backup folder, lies inside it or contains it, compared by whole
// components on the absolute forms and, when both exist, on their canonical forms (links resolved).
// Refusal "The mirror cannot be inside the backup folder (or the other way round)."; a missing or
// non-folder mirror "Mirror folder not found: {} (drive unplugged?)". Creates nothing. Any thread.
Result<void> check_mirror_folders(const std::filesystem::path& backup, const std::filesystem::path& mirror);

// The "mirror" tool on the runner thread: reads mirrorDir from the store, checks the folders, lists
// the backup and copies every file whose mirror copy is not up to date, in batches, honouring
// pause and stop between files. Result {"bytes", "copied", "failed", "skipped"}, and "stopped": true
// after a stop; a run that was not stopped is recorded in the settings (record_mirror_result). Each
// failed file is one log line. The mirror folder may be a link; below it no link is followed: a link
// where a folder, a copy or its part file should be makes that file fail, and stays as it is. A copy
// never takes the place of a file of another name: a name that another entry of its folder already
// answers to, the same but for upper or lower case (one file on a drive that ignores case), fails. A mirror
// folder that goes away or is replaced during the run (a drive unplugged) ends it with the not-found refusal,
// and nothing more is written. `fat_volume` replaces the query of the mirror's file system, and `before_copy`
// is called with each file's relative path just before its copy begins (tests).
Result<json> run_mirror(JobState& job, const std::filesystem::path& backup, Store& store,
                        std::optional<bool> fat_volume = std::nullopt,
                        const std::function<void(const std::string& rel)>& before_copy = {});

// Stores lastMirrorAt (now, UTC "YYYY-MM-DDTHH:MM:SSZ"), lastMirrorCopied and lastMirrorFailed (the
// result's copied and failed, 0 when missing or not a non-negative integer) and saves the settings.
Result<void> record_mirror_result(Store& store, const json& result);

// What mirror_status answers.
struct MirrorStatus {
    bool connected = false;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t up_to_date = 0;
    std::uint64_t up_to_date_bytes = 0;
    std::uint64_t missing = 0;
    std::uint64_t changed = 0;
    std::uint64_t todo_bytes = 0;
    std::uint64_t only_on_mirror = 0;
    std::optional<std::uint64_t> free;
    std::optional<std::uint64_t> capacity;
};

// Compares the backup with the mirror folder without copying anything (sizes and times only, on the
// shared data-parallel pool). A mirror folder that is not an existing folder is not connected: every
// file is missing, nothing is only on the mirror, and the space is unknown. Any thread.
MirrorStatus mirror_status_scan(const std::filesystem::path& backup, const std::string& mirror_dir);

// The answer's object, its members in ascending byte order of their names.
ordered_json mirror_status_json(const MirrorStatus& status);

// mirror_status: the backup folder (require_backup_dir's refusal), then mirrorDir ("Choose the
// mirror folder first."), then the scan.
Result<ordered_json> mirror_status(const Store& store);

} // namespace velmora
