// What the import screens list: the archives of a folder with their imported flag, the state of
// each folder source, and the past imports read back from the history files. Read-only, lock-free:
// a file a finishing job rewrites may be read in its old or new state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace velmora {

struct ZipListing {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    bool imported = false;
};

struct FolderState {
    std::string path;
    bool exists = false;
    std::optional<std::string> lastImport;
};

struct HistoryEntry {
    std::string importedAt;
    std::optional<std::string> oldest;
    std::optional<std::string> newest;
    std::uint64_t copied = 0;
    std::uint64_t total = 0;
    std::vector<std::string> zips;
    std::uint64_t failed = 0; // 7th field; 0 for lines written without it
    Instant instant;          // of importedAt, for the ordering
};

// The archives directly in `dir` ("*.zip" in any letter case), sorted by path, each marked imported
// when the Takeout registry holds its key. The error is read_imported_registry's when the registry
// could not be read, else the file system's text for the folder.
Result<std::vector<ZipListing>> import_list_zips(const std::filesystem::path& dir);

// The same against the registry's keys as read_imported_registry("takeout") gave them, for a caller
// that read it already. The error is the file system's text for the folder.
Result<std::vector<ZipListing>> import_list_zips(const std::filesystem::path& dir,
                                                 const std::set<std::string>& registry);

// One state per folder source, in order; lastImport is the newest folder-import history entry that
// lists the folder (ASCII letters compared without regard to case); none when the history could not
// be read.
std::vector<FolderState> folder_states(const std::vector<std::string>& folder_sources);

// The entries of "{kind}-history.txt" in the data folder, newest first (stable for equal instants).
// Each line is read on its own: a malformed line, or one that is not UTF-8, is skipped and the others
// are read. A missing file, or one that is not ours to read (something other than a regular file, a
// link in a loop or to nothing, past kImportHistoryMaxBytes), gives an empty list; the next import's
// line sets it aside (append_import_history). A passing failure (too many open files, no memory, an
// I/O error) is the error "Impossible de lire l'historique des imports : …" / "Could not read the
// import history: …" with the system's text; the file stays as it is.
Result<std::vector<HistoryEntry>> read_import_history(std::string_view kind);

// Parses history text (the file's content) line by line; the same rules as read_import_history.
std::vector<HistoryEntry> parse_import_history(std::string_view text);

// The RFC 3339 form of an answer: fraction only when not zero (3, 6 or 9 digits), offset "+HH:MM"
// ("Z" becomes "+00:00"). nullopt when the text is not an RFC 3339 date-time.
std::optional<std::string> normalize_rfc3339(std::string_view text);

ordered_json zip_listing_json(const ZipListing& zip);
ordered_json folder_state_json(const FolderState& state);
ordered_json history_entry_json(const HistoryEntry& entry);

} // namespace velmora
