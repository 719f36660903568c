/*
 * Writes the files a completed import leaves in the data folder: the registry of imported
 * archives, a report in logs and one history line per run. Paths enter these files as
 * source_path_text, and an archive's key is that text plus its size, which lets listings.cpp match
 * archives on disk against the registry. The registry is read whole and rewritten sorted; the
 * history only grows by appended lines that parse_import_history reads back field by field. Before
 * writing, a file that is not ours to read is moved aside, while one a passing failure kept unread
 * is left untouched and nothing is written.
 */
#include "takeout/records.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

#include "core/format.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/split.h"
#include "core/time.h"
#include "core/utf8.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "settings/folders.h"
#include "takeout/importer.h"

namespace velmora {

namespace {

fs::path registry_path(std::string_view kind) {
    return data_dir() / fmt::format("{}-imported.txt", kind);
}

std::string optional_instant(const std::optional<ImportInstant>& instant) {
    // An absent instant becomes an empty field, which parse_import_history reads back as nullopt.
    return instant ? format_utc_z(*instant) : std::string();
}

} // namespace

std::string source_path_text(const std::filesystem::path& path) {
    if (path.empty())
        return path_text(path);
    std::error_code ec;
    // With an error code fs::absolute does not throw; on failure the given text is kept.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return path_text(path);
    // "a/." and "a/b/.." name the folder itself: no trailing separator unless the path ends with one.
    std::string text = path_text(absolute.lexically_normal());
    const std::string& given = path.native();
    // Example: "photos/." under "/data" normalizes to "/data/photos/" and loses the slash, while
    // "photos/" keeps it; size > 1 spares the root "/", and given is not empty, as checked above.
    if (text.size() > 1 && text.back() == '/' && given.back() != '/')
        text.pop_back();
    return text;
}

std::string import_history_path_text(const std::filesystem::path& path) {
    // "|" separates the paths of a history line and TAB its fields.
    std::string text = source_path_text(path);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '|' || c == '\t'; }, ' ');
    return text;
}

std::string zip_registry_key(const std::filesystem::path& path, std::optional<std::uint64_t> size) {
    // Example: "/data/a.zip" of 1048576 bytes gives "/data/a.zip|1048576"; an unreadable size
    // gives "/data/a.zip|?", which differs from any sized key.
    if (!size)
        return fmt::format("{}|?", source_path_text(path));
    return fmt::format("{}|{}", source_path_text(path), *size);
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
    std::error_code ec;
    // With an error code file_size does not throw; a missing path or one that is not a regular
    // file gives nullopt.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec)
        return std::nullopt;
    return size;
}

std::string zip_registry_key(const std::filesystem::path& path) {
    return zip_registry_key(path, file_size_of(path));
}

namespace {

struct LoadedRegistry {
    std::set<std::string> keys;
    bool damaged = false; // the file is not ours to read: set aside, never overwritten
    // A failure that says nothing of the file (the system's text): it stays as it is, not rewritten.
    std::optional<std::string> error;
};

LoadedRegistry load_registry(const fs::path& path) {
    LoadedRegistry loaded;
    const OwnFileText file = read_own_file(path, kImportRegistryMaxBytes);
    loaded.error = file.error;
    if (!file.text || !is_valid_utf8(*file.text)) {
        // With no text, damaged is read_own_file's own verdict; a text that is present but not
        // UTF-8 is counted as damaged as well, and keys stays empty.
        loaded.damaged = file.damaged || file.text.has_value();
        return loaded;
    }
    // The set sorts the keys and drops duplicates.
    for (std::string_view line : split_lines(*file.text))
        if (!line.empty())
            loaded.keys.emplace(line);
    return loaded;
}

// What an import run or a listing says when the registry could not be read: what failed, then the
// system's text.
std::string registry_unread_text(const std::string& error) {
    return msgf("Impossible de lire le registre des imports : {}", "Could not read the import registry: {}",
                error);
}

} // namespace

Result<ImportedRegistry> look_at_imported_registry(std::string_view kind) {
    LoadedRegistry loaded = load_registry(registry_path(kind));
    if (loaded.error)
        return fail(registry_unread_text(*loaded.error));
    return ImportedRegistry{std::move(loaded.keys), loaded.damaged};
}

Result<std::set<std::string>> read_imported_registry(std::string_view kind) {
    ASSIGN_OR_RETURN(ImportedRegistry registry, look_at_imported_registry(kind));
    return std::move(registry.keys);
}

Result<void> update_imported_registry(std::string_view kind,
                                      const std::vector<std::filesystem::path>& archives) {
    const fs::path path = registry_path(kind);
    LoadedRegistry loaded = load_registry(path);
    // Never a registry written without the keys it held: a file that could not be read stays as it is.
    if (loaded.error)
        return fail(registry_unread_text(*loaded.error));
    // Keys use each archive's current size; an archive already listed adds nothing. A damaged
    // registry gave no keys, so the new file holds only these archives.
    for (const fs::path& archive : archives)
        loaded.keys.insert(zip_registry_key(archive));
    std::string content;
    for (const std::string& key : loaded.keys) {
        content += key;
        content += '\n';
    }
    // The bound is checked before the data folder is created or a damaged file moved, so a refused
    // write changes nothing on disk.
    RETURN_IF_ERROR(check_write_size(path, content.size(), kImportRegistryMaxBytes));
    RETURN_IF_ERROR(ensure_data_dir());
    if (loaded.damaged)
        RETURN_IF_ERROR(move_aside_bad(path));
    return write_file_atomic(path, content, 0600);
}

std::string import_report_text(const ImportRequest& request, const std::filesystem::path& backup_dir,
                               const ImportReport& r, const CopyCounts& counts, std::string_view date) {
    // Only the folder label is translated; "TAKEOUT" reads the same in both languages.
    const std::string kind = request.folderMode ? msg("DOSSIER", "FOLDER") : std::string("TAKEOUT");
    std::string out;
    if (request.dryRun)
        out += msgf("ANALYSE {} (aucun fichier copié)\n", "{} ANALYSIS (no file copied)\n", kind);
    else
        out += fmt::format("IMPORT {}\n", kind);
    out += msgf("Date : {}\n", "Date: {}\n", date);
    out += msg("Sources :\n", "Sources:\n");
    for (const std::string& source : request.sources)
        out += fmt::format("  - {}\n", source);
    out += msgf("Dossier de sauvegarde : {}\n\n", "Backup folder: {}\n\n", path_text(backup_dir));
    out += msgf(
        "Médias : {} ({}, {}), {}, dont {}\n", "Media: {} ({}, {}), {}, including {}\n", r.total,
        counted(r.photos, "photo", "photos", "photo", "photos"),
        counted(r.videos, "vidéo", "vidéos", "video", "videos"), format_bytes(r.bytes),
        counted(r.edited, "version retouchée", "versions retouchées", "edited version", "edited versions"));
    out +=
        msgf("Date de prise de vue : {} via sidecar JSON, {} via le nom de fichier, {} via EXIF, {} via la "
             "date du fichier, {} sans date\n",
             "Date taken: {} from JSON sidecar, {} from file name, {} from EXIF, {} from file date, {} "
             "undated\n",
             r.bySidecar, r.byFilename, r.byExif, r.byFileDate, r.noDate);
    // The second number counts every content found already backed up (under any name) as well as
    // those met twice in the export.
    out += msgf("Déjà présents dans le dossier (ignorés) : {} ; contenus déjà sauvegardés ou répétés dans "
                "l'export (ignorés) : {}\n",
                "Already in the folder (skipped): {}; contents already backed up or repeated in the export "
                "(skipped): {}\n",
                r.alreadyPresent, r.duplicate);
    // A dry run copies nothing, so it shows toCopy() instead of copy counts; a real run shows
    // failures, the first failure and disk-full only when counts.failed > 0.
    if (request.dryRun)
        out += msgf("À copier : {} (au plus : les doublons de contenu sous un autre nom ne sont reconnus "
                    "qu'à l'import, par empreinte)\n\n",
                    "To copy: {} (at most: identical content under another name is only detected during "
                    "the import, by fingerprint)\n\n",
                    r.toCopy());
    else if (counts.failed > 0) {
        out += msgf("Copiés : {} ; échecs : {}\n", "Copied: {}; failed: {}\n", counts.copied, counts.failed);
        if (!counts.firstFailure.empty())
            out += msgf("Premier échec : {}\n", "First failure: {}\n", counts.firstFailure);
        if (counts.diskFull)
            out += msg("Disque plein : l'import s'est arrêté, les médias restants n'ont pas été essayés\n",
                       "Disk full: the import stopped, the remaining media were not tried\n");
    } else
        out += msgf("Copiés : {}\n", "Copied: {}\n", counts.copied);
    // The thumbnail line and the blank line closing the counts belong to a real run; the dry run's
    // "To copy" line already ends with two newlines.
    if (!request.dryRun) {
        if (counts.thumbnailsMissing > 0)
            out += thumbnails_left_text(counts.thumbnailsMissing) + '\n';
        out += '\n';
    }
    out += msg("Par année :\n", "By year:\n");
    for (const auto& [year, count] : r.byYear)
        out += msgf("  {} : {}\n", "  {}: {}\n", year, count);
    // The undated section appears only when some media had no date, with at most kUndatedExamples
    // examples.
    if (r.noDate > 0) {
        out +=
            msg("\nSans date, rangés dans unknown/<album> :\n", "\nUndated, filed under unknown/<album>:\n");
        for (const auto& [album, count] : r.undatedAlbums)
            out += msgf("  {} : {}\n", "  {}: {}\n", album, count);
        out += msg("\nExemples :\n", "\nExamples:\n");
        for (std::size_t i = 0; i < r.examples.size() && i < kUndatedExamples; ++i)
            out += fmt::format("  {}\n", r.examples[i]);
    }
    return out;
}

Result<std::filesystem::path> write_import_report(const ImportRequest& request,
                                                  const std::filesystem::path& backup_dir,
                                                  const ImportReport& report, const CopyCounts& counts) {
    const fs::path logs = data_dir() / "logs";
    RETURN_IF_ERROR(ensure_data_dir());
    RETURN_IF_ERROR(create_dirs(logs, 0700));
    // One timestamp serves the date line and the file name, so they agree.
    const std::int64_t now = now_unix();
    const std::string content =
        import_report_text(request, backup_dir, report, counts, format_local(now, "%Y-%m-%dT%H:%M:%S"));
    const std::string stem =
        fmt::format("{}-{}-{}", request.folderMode ? "dossier" : "takeout",
                    request.dryRun ? "analyse" : "import", format_local(now, "%Y%m%d-%H%M%S"));
    // The whole text goes to a hidden temporary file first, then takes the first free name.
    const fs::path temp = logs / fmt::format(".{}.tmp", stem);
    // The full text is written before any rename, so a report's name only ever appears with its
    // whole content.
    RETURN_IF_ERROR(write_file_atomic(temp, content, 0600));
    // rename_no_replace tries stem.txt, then stem-2.txt up to stem-999.txt; a third report in the
    // same second lands as stem-3.txt.
    for (int n = 1; n < 1000; ++n) {
        const fs::path target = logs / (n == 1 ? stem + ".txt" : fmt::format("{}-{}.txt", stem, n));
        auto moved = rename_no_replace(temp, target);
        if (moved)
            return target;
        std::error_code ec;
        if (!fs::exists(target, ec)) { // failed for another reason than a report of that name
            fs::remove(temp, ec);
            return tl::unexpected(moved.error());
        }
    }
    // After 999 taken names the temporary file is removed and the run fails.
    std::error_code ec;
    fs::remove(temp, ec);
    return fail(
        msgf("{} : trop de rapports de ce nom", "{}: too many reports of that name", path_text(logs / stem)));
}

std::string import_history_line(std::string_view imported_at, const ImportReport& r, const CopyCounts& counts,
                                const std::vector<std::filesystem::path>& archives,
                                const std::vector<std::string>& sources) {
    // The archives name the run when there are any; otherwise the sources are recorded.
    std::vector<std::string> paths;
    if (!archives.empty()) {
        for (const fs::path& archive : archives)
            paths.push_back(import_history_path_text(archive));
    } else {
        for (const std::string& source : sources)
            paths.push_back(import_history_path_text(fs::path(source)));
    }
    // Fields: time, oldest, newest, copied, total, paths, failed, the order parse_import_history
    // reads; the seventh field is optional there.
    return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\r\n", imported_at, optional_instant(r.oldest),
                       optional_instant(r.newest), counts.copied, r.total, fmt::join(paths, "|"),
                       counts.failed);
}

Result<void> append_import_history(std::string_view kind, const ImportReport& report,
                                   const CopyCounts& counts,
                                   const std::vector<std::filesystem::path>& archives,
                                   const std::vector<std::string>& sources) {
    const std::string line = import_history_line(now_utc_z(), report, counts, archives, sources);
    RETURN_IF_ERROR(ensure_data_dir());
    const fs::path path = data_dir() / fmt::format("{}-history.txt", kind);
    // As the registry: a history that is not ours to read goes aside before a line is added, or every
    // line appended to it would stay unread; one that a passing failure kept from being read stays as
    // it is, and the line is not added.
    const OwnFileText history = read_own_file(path, kImportHistoryMaxBytes);
    if (history.error)
        return fail(*history.error);
    if (history.damaged)
        RETURN_IF_ERROR(move_aside_bad(path));
    // The bound goes along so append_record can deal with a line that would take the file past it.
    return append_record(path, line, kImportHistoryMaxBytes);
}

} // namespace velmora
