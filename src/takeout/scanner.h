// The scanner of an import: sorting the sources, the sidecar index (phase 1), and the listing and
// dating of the media files of one source (phase 2, before the copy).
//
// Everything here runs on the import's job thread; the SidecarIndex is built by index_sidecars and
// afterwards only read. No operation here fails the job except classify_sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "media/archive.h"
#include "takeout/job.h"

namespace velmora {

// Seconds since 1970-01-01T00:00:00 UTC, whole seconds.
using ImportInstant = std::int64_t;

// The sources of one run, each path exactly as the request gave it or as listed from it, and the
// backup folder, which every walk of a source leaves out.
struct SourceLists {
    std::vector<std::filesystem::path> archives;
    std::vector<std::filesystem::path> folders;
    std::filesystem::path backupDir;
};

// One dated key of a folder entry. A key filed from a sidecar's own file name outranks one filed
// from another sidecar's title: Takeout gives X.JPG.json and X.JPG(1).json the same title.
struct SidecarDate {
    ImportInstant instant = 0;
    bool fromName = false;
};

// A sidecar's title waiting to be filed: `ownKey` is the media name its own file name gives.
struct SidecarTitle {
    std::string title;
    std::string ownKey;
    ImportInstant instant = 0;
};

// Hashes text keys so that the maps below are searched by a view, without a copy of the key.
struct TextKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};
template <typename Value>
using TextKeyMap = std::unordered_map<std::string, Value, TextKeyHash, std::equal_to<>>;
using TextKeySet = std::unordered_set<std::string, TextKeyHash, std::equal_to<>>;

struct SidecarFolder {
    TextKeyMap<SidecarDate> byName;
    TextKeyMap<SidecarDate> byStem;
    // The byte lengths of the byName keys of 20 characters or more, longest first, each once: the
    // shortened-name lookup tries the name's prefixes of these lengths instead of scanning every key.
    std::vector<std::size_t> prefixLengths;
    std::vector<SidecarTitle> titles; // in reading order, until file_titles
    TextKeySet mediaNames;            // the photos and videos met in this folder
};

// The capture dates of the sidecars of one run, by folder key (the entry name up to its last "/"
// in an archive, the parent folder's text on disk).
struct SidecarIndex {
    TextKeyMap<SidecarFolder> folders;
    std::uint64_t indexedSidecars = 0;
};

// The largest sidecar read from an archive entry; a longer one is cut and then fails to parse.
inline constexpr std::size_t kSidecarLimit = 4 * 1024 * 1024;
// A sidecar file on disk larger than this is not read at all (no sidecar is near this size).
inline constexpr std::uintmax_t kDiskSidecarLimit = 64 * 1024 * 1024;

// True when the final component's extension is "zip" in any ASCII case (".zip" alone has none).
bool has_zip_extension(const std::filesystem::path& path);

// The final component as text, or the whole path's text when it has none.
std::string final_component_text(const std::filesystem::path& path);

// Sorts the request's sources into archives and folders, logging what it leaves out and the counts.
// A source that does not exist ("Introuvable : {}" / "Not found: {}"), a folder that cannot be read
// ("Dossier illisible : {} ({})" / "Unreadable folder: {} ({})") and a source that is the backup
// folder or lies inside it ("Refusé (dans le dossier de sauvegarde) : {}" / "Refused (inside the
// backup folder): {}") are left out and counted in `failed`; a zip name that does not exist stays an
// archive (reported unreadable by each phase). Fails (ending the job) only when a folder of a
// Takeout request cannot be listed: "{path}: {OS text}".
Result<SourceLists> classify_sources(const ImportRequest& request, ImportJob& job);

// The zip archives directly in the folder (links followed, folders left out), sorted by the bytes
// of their paths. The error is the operating system's text.
Result<std::vector<std::filesystem::path>> list_zips(const std::filesystem::path& folder);

// Phase 1: files the date of every JSON sidecar of every source, archives first, notes the media
// names of every folder, then files the titles (file_titles). Logs unreadable archives (failed + 1)
// and sidecars; honours the stop flag between sources. With `kept`, every archive it opened stays
// open there, under the native text of its path, so that its listing reads the central directory no
// second time.
using OpenArchives = std::unordered_map<std::string, ZipArchive>;
void index_sidecars(const SourceLists& sources, ImportJob& job, SidecarIndex& index,
                    OpenArchives* kept = nullptr);

// Files one sidecar's date under the folder key by its own name; its title waits in the folder's
// `titles` for file_titles, except the title of a sidecar with a duplicate number (X.JPG(1).json is
// the sidecar of X(1).JPG, its title is X.JPG), which is never filed. Every rejection is silent.
void parse_sidecar(SidecarIndex& index, std::string_view folder_key, std::string_view file_name,
                   std::string_view bytes);

// Files the waiting titles, in reading order, where no key is yet: except the title of a sidecar whose
// own name is a media file of the same folder (Takeout gives X.JPG(1).json, the sidecar of
// X(1).JPG, the title X.JPG; it must not date X.JPG when that one has no sidecar).
void file_titles(SidecarIndex& index);

// The instant under root[member]["timestamp"] (a JSON integer, or a text of a signed decimal
// integer); only values above 0 that a date can hold.
std::optional<ImportInstant> read_sidecar_timestamp(const json& root, std::string_view member);

// Where the date of an item came from (statistics keys bySidecar ... noDate).
enum class DateSource : std::uint8_t { sidecar = 0, filename = 1, exif = 2, fileDate = 3, none = 4 };

struct ZipEntrySource {
    std::shared_ptr<const std::filesystem::path> archive; // one for all the entries of an archive
    std::string entry;
    std::uint64_t index = 0;
};

using ItemSource = std::variant<std::filesystem::path, ZipEntrySource>;

// One media file that takes part in the import.
struct ImportItem {
    std::string name;
    std::string album;
    ItemSource source;
    std::uint64_t size = 0;
    std::optional<ImportInstant> date;
    bool edited = false;
    DateSource dateSource = DateSource::none;
};

struct DatedName {
    std::optional<ImportInstant> date;
    DateSource source = DateSource::none;
};

// The items of an open archive in central directory order.
std::vector<ImportItem> plan_zip_items(const ZipArchive& archive, const std::filesystem::path& archive_path,
                                       const SidecarIndex& index, bool include_edited);

// The items of a folder, walked recursively (links below it not followed, the folder `skip` left
// out when given) in walk order. `go_on`, when set, is the import's stop gate, asked as
// walk_regular_files asks it: its no ends the walk with the items found so far.
std::vector<ImportItem> plan_folder_items(const std::filesystem::path& folder, const SidecarIndex& index,
                                          bool include_edited, const std::filesystem::path& skip = {},
                                          const std::function<bool()>& go_on = {});

// Dates a name from the sidecars of its folder, else from a date written in the name (noon local
// time, not after tomorrow). Gives DateSource sidecar, filename or none.
DatedName resolve_date(const SidecarIndex& index, const std::string& folder_key, std::string_view name);

// True when the lower-cased stem ends with an edited-copy suffix (-edited, -modifié ...).
bool is_edited_name(std::string_view name);

// Walks the folder recursively on the descriptor walk of core (core/tree_walk.h): unreadable entries
// skipped, links below it not followed, the folder `skip` (the backup folder, when given) left out
// wherever it is met, a folder it is already in never entered again, regular files only (no FIFO,
// socket or device), in the walker's order.
// The callback gets the file's path and its size (0 when unreadable). `go_on`, when set, is asked
// before each folder and within a long one (TreeWalk::go_on): its no ends the walk there.
void walk_regular_files(const std::filesystem::path& folder,
                        const std::function<void(const std::filesystem::path&, std::uintmax_t)>& visit,
                        const std::filesystem::path& skip = {}, const std::function<bool()>& go_on = {});

} // namespace velmora
