// The files an import leaves in the data folder when it completes: the report in `logs`, the
// history line and the registry of imported archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "takeout/job.h"

namespace velmora {

struct ImportReport;

// What the copy step really did, as the job counted it: items copied into the backup and failures
// (items that could not be copied, unreadable archives).
struct CopyCounts {
    std::uint64_t copied = 0;
    std::uint64_t failed = 0;
    std::string firstFailure;            // "name: reason" of the run's first failed item, or empty
    bool diskFull = false;               // the run stopped its copies on a full disk
    std::uint64_t thumbnailsMissing = 0; // files of the run left without a thumbnail
};

// The text under which a source path is written into the history and the registries and compared
// with them: the path made absolute against the current folder with "." and ".." resolved (links are
// not resolved, the path need not exist), as UTF-8 with invalid bytes replaced. An empty path, or
// one that cannot be made absolute, stays as it is.
std::string source_path_text(const std::filesystem::path& path);

// The text under which "{kind}-history.txt" names a source or an archive: source_path_text with
// "|" and TAB (the line's separators) made spaces.
std::string import_history_path_text(const std::filesystem::path& path);

// The size of the file (links followed), or nullopt when it cannot be read.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path);

// "{path text}|{size}", or "{path text}|?" when the size of the path cannot be read. A caller that
// already holds the size gives it.
std::string zip_registry_key(const std::filesystem::path& path);
std::string zip_registry_key(const std::filesystem::path& path, std::optional<std::uint64_t> size);

// The most "{kind}-imported.txt" holds: one line per archive whose items all reached the backup
// (its path and size, a hundred bytes or so), so 8 MiB holds tens of thousands of archives. A larger
// file reads as damaged.
inline constexpr std::uint64_t kImportRegistryMaxBytes = std::uint64_t{8} << 20;

// The most "{kind}-history.txt" holds: one line per import (its time, counts and the paths of its
// archives or sources, a few KiB for an export of many archives), so 8 MiB holds years of imports.
// A larger file reads as damaged; the next import's line then starts a new history, the full one set
// aside as NAME.bad-YYYYMMDD-HHMMSS (append_record).
inline constexpr std::uint64_t kImportHistoryMaxBytes = std::uint64_t{8} << 20;

// The lines of "{kind}-imported.txt" in the data folder, CR at line ends removed, empty lines
// skipped. Empty when the file is missing or not ours to read (something other than a regular file,
// a link in a loop or to nothing, larger than kImportRegistryMaxBytes, not UTF-8). A passing failure
// (too many open files, no memory, an I/O error) says nothing of what was imported: it is the error
// "Impossible de lire le registre des imports : …" / "Could not read the import registry: …" with the
// system's text, and the file stays as it is.
Result<std::set<std::string>> read_imported_registry(std::string_view kind);

// The registry as read_imported_registry reads it, and whether a file stands at its name that is not
// ours to read (`damaged`: then `keys` is empty and says nothing of what was imported).
struct ImportedRegistry {
    std::set<std::string> keys;
    bool damaged = false;
};
Result<ImportedRegistry> look_at_imported_registry(std::string_view kind);

// Adds the keys of the archives to "{kind}-imported.txt" and rewrites it whole (sorted, unique, one
// LF-ended key per line) through a temporary file. A file there that is not ours to read (something
// other than a regular file, a link in a loop or to nothing, past the bound, not UTF-8) is first moved
// aside as NAME.bad-YYYYMMDD-HHMMSS, never overwritten; one that a passing failure (too many open
// files, an I/O error) kept from being read stays as it is and nothing is written (the error is then
// read_imported_registry's); keys whose text would pass kImportRegistryMaxBytes are refused
// (check_write_size) and touch nothing. Other errors are the file system's text.
Result<void> update_imported_registry(std::string_view kind,
                                      const std::vector<std::filesystem::path>& archives);

// Writes the report of a completed run into the `logs` folder of the data folder and returns its
// path. The name is "{takeout|dossier}-{import|analyse}-YYYYMMDD-HHMMSS.txt" (local time); when a
// report of that name exists, "-2", "-3"... is added before ".txt", so no report is ever replaced.
Result<std::filesystem::path> write_import_report(const ImportRequest& request,
                                                  const std::filesystem::path& backup_dir,
                                                  const ImportReport& report, const CopyCounts& counts);

// The report's text (see write_import_report); `date` is the local time "%Y-%m-%dT%H:%M:%S".
std::string import_report_text(const ImportRequest& request, const std::filesystem::path& backup_dir,
                               const ImportReport& report, const CopyCounts& counts, std::string_view date);

// Appends one CR LF ended line to "{kind}-history.txt" in the data folder: the time now, oldest,
// newest, copied, total, the paths ("|"-joined: the archives, or the sources when there is none),
// and the failures. A history that is not ours to read (something other than a regular file in its
// place, a link that leads nowhere or in a loop, a file past kImportHistoryMaxBytes) or that the line
// would take past that bound is set aside first as NAME.bad-YYYYMMDD-HHMMSS, never overwritten, so the
// line starts a history that reads back. One that a passing failure (too many open files, an I/O
// error) kept from being read stays as it is and the line is not added. The error is the file
// system's text.
Result<void> append_import_history(std::string_view kind, const ImportReport& report,
                                   const CopyCounts& counts,
                                   const std::vector<std::filesystem::path>& archives,
                                   const std::vector<std::string>& sources);

// The history line with its CR LF, stamped `imported_at`.
std::string import_history_line(std::string_view imported_at, const ImportReport& report,
                                const CopyCounts& counts, const std::vector<std::filesystem::path>& archives,
                                const std::vector<std::string>& sources);

} // namespace velmora
