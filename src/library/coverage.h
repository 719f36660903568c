// The month-by-month coverage of the backup and the user's coverage marks.
//
// The scan only reads: the backup folder (one walk, one size query per file) and the marks file. The
// marks live in coverage-marks.properties in the data folder (windows-1252 properties text, LF line
// ends), read afresh for every request and rewritten whole, through a temporary file and a rename, by
// every accepted change.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace velmora {

// Month text to mark ("complete" or "nothing"), in ascending byte order of the month.
using CoverageMarks = std::map<std::string, std::string>;

struct MonthCounts {
    std::uint64_t photos = 0;
    std::uint64_t videos = 0;
    std::uint64_t bytes = 0;
};

struct CoverageResult {
    std::map<std::string, MonthCounts> months; // month key ("YYYY-MM") to its counts
    std::uint64_t unknownCount = 0;
    std::uint64_t unknownBytes = 0;
    CoverageMarks marks;
    // True when a backup folder is named but is not a folder that can be read (missing, unplugged,
    // a file): the screens tell that apart from an empty backup.
    bool folderMissing = false;
};

// The file that holds the marks: coverage-marks.properties in the data folder.
std::filesystem::path coverage_marks_path();

// The most the marks file holds: one line per marked month ("2023-07=complete" and LF, 17 bytes),
// so every month of two centuries marked takes about 40 KiB. A larger file reads as damaged (no
// marks, set aside at the next change), and a change that would make the file larger is refused.
inline constexpr std::uint64_t kCoverageMarksMaxBytes = std::uint64_t{256} << 10;

// Counts the photos and videos of every month folder (YYYY/MM/file) and the files under the
// top-level `unknown` folder (any letter case); everything else is counted nowhere. A root that is
// empty, missing or not a folder gives empty counts. Reads the marks first: a marks file that a
// passing failure kept from being read is read_coverage_marks' error, never a table without marks.
// Any thread; creates nothing.
Result<CoverageResult> scan_coverage(const std::filesystem::path& root);

// {"months":{...},"unknownCount":N,"unknownBytes":N,"marks":{...},"folderMissing":B}, compact.
std::string coverage_to_json(const CoverageResult& result);

// The marks of the file; a missing, malformed or too large file, or something else than a file in its
// place, gives no marks. A failure that says nothing of the file (too many open files, an I/O error,
// a right refused) is an error: "Impossible de lire les marques du calendrier : " / "Could not read
// the calendar marks: " and the system's text. Any thread.
Result<CoverageMarks> read_coverage_marks();

// Keeps the pairs whose value, trimmed and lower-cased, is "complete" or "nothing"; keys are trimmed.
CoverageMarks keep_valid_marks(const std::map<std::string, std::string>& raw);

// The file's text for the marks: the comment line, then one "month=mark" line per mark, LF ends.
std::string coverage_marks_text(const CoverageMarks& marks);

// Rewrites the file whole (creating the data folder), through a temporary file and a rename. Marks
// whose text would pass kCoverageMarksMaxBytes are refused (check_write_size) and touch nothing.
Result<void> write_coverage_marks(const CoverageMarks& marks);

// {"month":"mark",...} in map order, compact.
std::string marks_to_json(const CoverageMarks& marks);

// Sets ("complete", "nothing") or clears (the empty text) the month's mark and answers all marks as
// JSON. Any other mark fails with "marque inconnue" / "unknown mark" and touches nothing, and so does
// a change whose file would pass kCoverageMarksMaxBytes. A marks file that is not ours to read (not a
// regular file, a link in a loop or to nothing, larger than that) or cannot be parsed is first moved
// aside as NAME.bad-YYYYMMDD-HHMMSS, never overwritten; one that a passing failure (too many open
// files, an I/O error) kept from being read stays as it is, and the change fails with "Could not read
// the calendar marks: " and the system's text. Runs on the thread that delivers commands (one change
// at a time).
Result<std::string> coverage_set_mark(std::string_view month, std::string_view mark);

} // namespace velmora
