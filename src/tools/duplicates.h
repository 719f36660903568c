// Copies of one photo or video kept more than once in the backup: finding them and setting the
// unwanted copies aside.
//
// duplicates_find groups files whose names agree once the usual copy suffixes are taken off, whose
// pictures have the same proportions (and the same media kind), that sit in the same month folder
// (or, undated, beside a month whose files have about the same size), and whose sizes are close when
// their dimensions are missing. Only files whose name key is shared are opened. duplicates_resolve
// moves every copy but the kept one into `_doublons` and, when the kept copy is undated and a removed
// copy was dated, moves the kept copy into that dated folder. Nothing is ever deleted or replaced.
#pragma once

#include "core/fs.h"
#include "core/job.h"
#include "core/json.h"
#include "core/result.h"
#include "tools/safe_paths.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tbb/task_arena.h>
#include <vector>

namespace velmora {

// One file of a group. Written with its keys in ascending order: dated, hash, height, k (only when
// set), path, size, width.
struct Candidate {
    std::string path; // the backup key: the text shown (invalid UTF-8 read lossily, "\\" as "/")
    // When the key does not reach the file's own bytes (a name that is not valid UTF-8 or holds a
    // "\\"): its relative path as the file system holds it, "/" between components, percent-encoded
    // as the gallery's "k"; written as "k" and used by the resolution in place of `path`, which it
    // must give back when read as a key, and whose own file, when `path` names one, it must name
    // (else the entry is refused).
    std::string raw;
    std::uint64_t size = 0;
    std::uint32_t width = 0; // from the picture's header; 0 for a video or an unreadable header
    std::uint32_t height = 0;
    std::string hash; // the content fingerprint
    bool dated = false;
    bool video = false;         // by extension; not written
    std::filesystem::path file; // the full path; not written
    // Its thumbnail as the search saw it, written as "thumbSize": the set-aside removes only that one.
    SeenThumbnail thumb;
    // The file as the search read it (size, modification time, device and inode), which the search
    // keeps for the set-aside that follows (remember_found_groups); not written.
    FileInfo found;
};

// One proposed group, the best copy first. Written as files, identical, keep, name, reclaimable, and
// "uncompared":true last when the stop cut the comparison of its whole contents.
struct DuplicateGroup {
    std::string name;
    std::vector<Candidate> files;
    bool identical = false; // every file has the first one's whole content, compared byte for byte
    // The stop ended the comparison of whole contents before it could tell: the group is not taken for
    // exact copies (identical stays false) and its files may or may not differ.
    bool uncompared = false;
    std::uint64_t reclaimable = 0;
};

json candidate_json(const Candidate& c);
json group_json(const DuplicateGroup& g);

// The name key of a file name: its stem (name_stem) without the longest run of copy suffixes at
// its end (" (N)", " - copie", " - copy", in any case, Unicode digits and white space), in lower
// case. A name that is not valid UTF-8 is read with the lossy decoder first.
std::string duplicate_name_key(std::string_view file_name);

// True when the key has at least three "/" parts, the first 4 ASCII digits, the second 2.
bool dated_key(std::string_view key);

// The proportion key: "video" for a video (by extension), "photo" for a photo without dimensions,
// else width / height written with two decimals ("1.33").
std::string proportion_key(const Candidate& c);

// The Candidate of one file below root (its key, header dimensions, size and fingerprint), or nothing
// for a file that cannot be read.
std::optional<Candidate> read_candidate(const std::filesystem::path& root, const std::filesystem::path& file);

// What reads one file as a candidate: read_candidate, or a test's own.
using CandidateReader = std::function<std::optional<Candidate>(const std::filesystem::path& root,
                                                               const std::filesystem::path& file)>;

// The groups of one name group (full paths of files below root, in listing order). Each file passes
// the job's item gate (pause, stop, done); a file that cannot be read is left out. `cut`, when given,
// is set when the stop left a file unread or a comparison unfinished.
std::vector<DuplicateGroup> group_duplicates(const std::filesystem::path& root,
                                             const std::vector<std::filesystem::path>& files, JobState& job,
                                             std::atomic<bool>* cut = nullptr,
                                             const CandidateReader& read = read_candidate);

// The whole contents of two files are compared in pieces of this many bytes from each, and the stop
// is looked at before every piece: a comparison of large files ends within one piece of a stop.
inline constexpr std::size_t kCompareStep = 256 * 1024;

// Asked before each piece of a whole-content comparison; a no cuts the comparison.
using CompareGate = std::function<bool()>;

// The groups made from the candidates of one name group, in order: the grouping rules alone; no
// file is opened but for the whole-content comparison of a group whose fingerprints all agree. A
// comparison that the stop cuts (the gate's no, before any piece) leaves its group not identical and
// marked uncompared, and sets `cut` when given.
std::vector<DuplicateGroup> group_candidates(std::vector<Candidate> candidates, const CompareGate& go_on,
                                             std::atomic<bool>* cut = nullptr);

// The same with the job's stop flag as the gate.
std::vector<DuplicateGroup> group_candidates(std::vector<Candidate> candidates, const std::atomic<bool>& stop,
                                             std::atomic<bool>* cut = nullptr);

// "duplicates_find": result {"groups"}, largest reclaimable first. Never fails. A search that the
// stop cut (a folder left unlisted, a file of a shared name unread, a comparison unfinished) answers
// the groups made so far and adds "stopped":true after them: {"groups":[...],"stopped":true}; a whole
// search's answer has no such member.
json duplicates_find(tbb::task_arena& arena, JobState& job, const std::filesystem::path& root,
                     const CandidateReader& read = read_candidate);

// Keeps in memory, for the set-aside that follows, what a search of the backup folder `root` answered:
// each file of each group, by its place below `root` (the components of `file` as the file system holds
// them), with its group and what the search read of it (`found`). A search replaces what the last one
// kept (a stopped search keeps the groups it answered). About 48 bytes a file, only for the files of
// groups. duplicates_find calls it; a test may stand in for a search with it. Any thread.
void remember_found_groups(const std::filesystem::path& root, const std::vector<DuplicateGroup>& groups);

// Whether a file name ends with a copy suffix: its name key differs from its lower-cased stem.
bool has_copy_suffix(std::string_view file_name);

// "duplicates_resolve" with {"groups": [{"files", "keep"}]}: result {"bytes", "handled", "moved",
// "relocated", "skipped"}, `skipped` the files left alone because they were not the ones the search
// saw (another size or modification time, another file, a file the last search of this backup folder
// did not put in the kept copy's group, a path refused, a file gone), each counted, `handled` the number of
// groups reached before a stop (the first ones sent), and after a stop that left groups unreached the stop
// members (add_stop_members: groups reached, groups sent); fails only when the groups cannot be decoded (the
// decoder's words). Every key is checked again and reached through folders held open beneath the backup
// folder (hold_key, or hold_parts for "k"), and every move acts on those folders; a file moves (to
// `_doublons`, or the kept copy to its dated place) only when the last search (remember_found_groups) put it,
// at that place, in the group of the kept copy, and it is still the entry the search read, of the size and
// modification time it read, when it is reached and again right before the move; a refused path (a "k" that
// does not read back as its `path`, or that names another file than the regular file its `path` itself names,
// included), a file whose size changed since the search and a failed move are logged and passed over; a kept
// copy refused passes over its whole group. The relocated kept copy gets its new thumbnail before the old one
// goes, and a thumbnail goes only when no file of the backup still has it, and only the one the search saw
// ("thumbSize" of its file; a file without it leaves its thumbnail) and the run judged before the file moved:
// one that is not stays, is logged and counted in "thumbnailsLeft" (absent when none). A run over a group
// that a run killed half-way left (copies already under `_doublons`, the kept copy already moved, its new
// thumbnail made or not, its old one still there) does what that run had left to do, while the last search's
// record of the group is kept; the copies and the kept copy are known again by their size and fingerprint.
Result<json> duplicates_resolve(JobState& job, const std::filesystem::path& root, const json& args);

} // namespace velmora
