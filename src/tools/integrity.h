// The integrity check of the backup folder and the repairs of what it finds.
//
// integrity_check reads a few bytes of every file (its first 12 bytes, a short look at its end, the
// box headers of an ISO media file) and reports problems as issues; it changes nothing.
// integrity_apply takes issues back from the interface with one action and repairs them; every path
// it receives is checked again (hold_key) and reached through folders held open beneath the backup
// folder before any file is touched, and no move or rename ever replaces a file.
#pragma once

#include "core/job.h"
#include "core/json.h"
#include "core/result.h"
#include "tools/safe_paths.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tbb/task_arena.h>
#include <utility>
#include <vector>

namespace velmora {

// One problem of one file. Written with its keys in ascending order: detail, kind, path, size.
struct Issue {
    Issue() = default;
    Issue(std::string kind_, std::string path_, std::uint64_t size_, std::string detail_,
          SeenThumbnail thumb_ = {})
        : kind(std::move(kind_)), path(std::move(path_)), size(size_), detail(std::move(detail_)),
          thumb(thumb_) {}
    std::string kind; // "part", "empty", "truncated", "mismatch" or "thumb"
    std::string path; // the backup key
    std::uint64_t size = 0;
    std::string detail; // in the interface language
    // The thumbnail of a file to quarantine as the check saw it, written as "thumbSize": the
    // quarantine removes only that one.
    SeenThumbnail thumb;
};

json issue_json(const Issue& issue);

// What the first bytes (and, where needed, the end) of a file say about its content.
struct ContentVerdict {
    std::optional<std::string> problem; // set: the file is damaged (a "truncated" issue)
    std::optional<std::string> label;   // "JPEG", "PNG", "HEIC", "AVIF" or "MP4"; unset: not recognised
};

// The content rules for a file of `size` bytes (size > 0) with the lower-cased extension `ext`.
// Reads at most 4 KiB at the start, for a JPEG the headers of its segments up to its first scan
// (within its first 8 MiB), a look at its last 64 bytes and, when the end marker is not there after
// that scan's start, a search of what follows it within its last 8 MiB, in 64 KiB steps; for a PNG its
// last 16 bytes; for an ISO media file up to 64 box headers. Memory stays under 128 KiB per call. Any
// thread.
ContentVerdict examine_content(const std::filesystem::path& file, std::uint64_t size, std::string_view ext);

// Whether `marker` occurs within the last min(window, size) bytes of the open file, read at offsets
// (the stream's position left alone); false when a read fails. Reads the window in steps of at most
// 64 KiB.
bool tail_contains(std::FILE* file, std::uint64_t size, std::string_view marker, std::uint64_t window);

// The issues of one listed file: none, "part", "empty", "truncated", or "mismatch" and/or "thumb".
// Counts the examined photos and videos and their bytes.
std::vector<Issue> check_file_integrity(const std::filesystem::path& root, const std::filesystem::path& file,
                                        std::atomic<std::uint64_t>& files, std::atomic<std::uint64_t>& bytes);

// "integrity_check": every file of list_media_tree through check_file_integrity on the arena,
// honouring pause and stop. Result {"bytes", "filesChecked", "issues"}; never fails. A check that the
// stop cut (a folder left unlisted, a listed file unread) answers what it read and adds the stop
// members (add_stop_members): "reached" the listed files it read (photos, videos and others alike),
// "total" the files listed; a whole check's answer has none of them.
json integrity_check(tbb::task_arena& arena, JobState& job, const std::filesystem::path& root);

// The same check, its answer written straight as the JSON text that integrity_check's answer dumps to
// (the same members, in the same order), for the tool's done event: a check that found tens of
// thousands of issues, stopped or whole, answers without building them as JSON values first.
struct IntegrityCheckText {
    std::string json;
    bool stopped = false; // the answer holds the stop members
};
IntegrityCheckText integrity_check_text(tbb::task_arena& arena, JobState& job,
                                        const std::filesystem::path& root);

// "integrity_apply" with {"action", "issues"}: repairs the issues the action covers, one after the
// other on the calling thread, honouring pause and stop. Result {"fixed", "skipped"}, and after a stop
// that left issues unreached the stop members (add_stop_members: issues reached, issues sent); fails
// only when the arguments cannot be decoded (the decoder's words). A refused path is logged and passed
// over. A deletion, a rename or a move acts only on the file the check saw: the file is opened through
// its held folder and must be the entry reached there with the issue's size, then its name is looked at
// again in that folder right before the step; a quarantine reads the file again and moves it only when
// it still has the issue's fault ("empty", "truncated"), a rename only when its content still calls
// for another extension. A file left alone is logged and counted in "skipped", and, when there is
// one, "skippedBy" counts them by reason: {"changed" (not the file the check saw), "matches" (its
// extension already matches its content), "noFault" (read again, it does not have the fault),
// "unreadable" (it could not be read again as the check read it)}. A `.part` file is taken aside under
// a private name first and deleted only when that is the file judged (RealDir::take_aside). The
// thumbnail of a quarantined file goes only when it is the one the check saw ("thumbSize" of its
// issue); one that is not stays, is logged and counted in "thumbnailsLeft" (absent when none).
Result<json> integrity_apply(JobState& job, const std::filesystem::path& root, const json& args);

} // namespace velmora
