// The second-drive copy: the "mirror" tool, its record in the settings, and the status of the mirror.
//
// The mirror holds every file that list_mirror_files lists, at the same relative path below the
// mirror folder. A copy is up to date when something is at its place with the backup file's size and
// a modification time less than 2 seconds away. Nothing on the mirror is ever deleted, and the tool
// never creates the mirror folder itself: a folder that is missing is a drive that is not plugged in,
// and its empty mount point is on the system disk. Where the mount point stays (an fstab entry, a
// share mounted at a fixed folder), the file system of the last completed copy tells the drive from
// the empty folder that stands in its place once it is unplugged.
#pragma once

#include "core/fs.h"
#include "core/job.h"
#include "core/json.h"
#include "core/real_dir.h"
#include "core/result.h"
#include "core/volume.h"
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

// What tests put in place of the drive's own answers.
struct MirrorStandIns {
    // The kind of the mirror's file system (true: FAT, files below 4 GiB only) instead of its query.
    std::optional<bool> fat_volume;
    // Called with each file's relative path just before its copy begins.
    std::function<void(const std::string& rel)> before_copy;
    // What the drive finds under a name in one of its folders, instead of RealDir::info.
    std::function<Result<FileInfo>(const RealDir& folder, const std::string& name)> lookup;
};

// The "mirror" tool on the runner thread: reads mirrorDir from the store, checks the folders and the
// drive (check_mirror_drive), lists the backup and copies every file whose mirror copy is not up to
// date, in batches, honouring pause and stop between files. Result {"bytes", "copied", "failed",
// "skipped"}, and "stopped": true after a stop; a run that was not stopped is recorded in the settings
// (record_mirror_result) and its file system in the drive record (record_mirror_drive). Each failed
// file is one log line. The mirror folder may be a link; below it no link is followed: a link where a
// folder, a copy or its part file should be makes that file fail, and stays as it is. A copy never
// takes the place of a file of another name: a name under which the drive itself finds another entry
// of its folder (a drive that ignores case finds "p.jpg" under "P.jpg") fails; a drive that tells case
// apart takes both names. A mirror folder that goes away or is replaced during the run (a drive
// unplugged) ends it with the not-found refusal, and nothing more is written.
Result<json> run_mirror(JobState& job, const std::filesystem::path& backup, Store& store,
                        const MirrorStandIns& stand_ins = {});

// The file system that held the mirror folder at the last completed copy, kept in the configuration
// folder ("mirror-drive.json") with the mirrorDir text it was taken for; read by its name in that
// folder, a link not followed, a regular file of at most 64 KiB only, never waiting on a FIFO.
// nullopt when there is no record (none written yet, or the folder was chosen again: the folder is
// then taken as it stands) and when the record says nothing usable of this folder (damaged, empty,
// too large, not a regular file, unreadable, or taken for another mirrorDir text): the drive is then
// unknown, and an empty mirror folder is no drive (check_mirror_drive) until the folder is chosen
// again or a copy completes onto a folder that holds something. Any thread.
std::optional<VolumeIdentity> recorded_mirror_drive(const std::string& mirror_dir);

// Records the file system of a completed copy for the mirrorDir text (written whole, atomically). A
// folder that stands at the record's name is first put aside as "mirror-drive.json.bad" (or the first
// free "mirror-drive.json_N.bad").
Result<void> record_mirror_drive(const std::string& mirror_dir, const VolumeIdentity& identity);

// Forgets the recorded file system: the mirror folder was chosen again, so whatever drive holds it now
// is the mirror. Whatever stands at the record's name goes: a file, a link or a FIFO is removed, a
// folder put aside as record_mirror_drive does. A missing record is no error.
Result<void> forget_mirror_drive();

// Whether the mirror folder (the mirrorDir text) is the drive the copies go to: an existing folder
// that holds something, or an empty one on the file system recorded for it or with no record at all.
// An unplugged drive whose mount point stays leaves an empty folder of the system disk there; with a
// record that says nothing usable of the folder (recorded_mirror_drive), an empty folder is taken for
// that too. Refusal "Mirror folder not found: {} (drive unplugged?)" with the absolute folder. The
// copy, the automatic copy and the status all ask this. Creates nothing. Any thread.
Result<void> check_mirror_drive(const std::string& mirror_dir);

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
// shared data-parallel pool). A mirror folder that check_mirror_drive refuses is not connected: every
// file is missing, nothing is only on the mirror, and the space is unknown. Any thread.
MirrorStatus mirror_status_scan(const std::filesystem::path& backup, const std::string& mirror_dir);

// The answer's object, its members in ascending byte order of their names.
ordered_json mirror_status_json(const MirrorStatus& status);

// mirror_status: the backup folder (require_backup_dir's refusal), then mirrorDir ("Choose the
// mirror folder first."), then the scan.
Result<ordered_json> mirror_status(const Store& store);

} // namespace velmora
