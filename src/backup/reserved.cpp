/*
 * Downloads reach the backup in a set order: reserve_free_name creates the part file exclusively,
 * open_part and write_part fill it, close_part syncs it, and store_reserved either drops it as a
 * duplicate or renames it into place. drop_reserved undoes a reservation. Every step finds the
 * same file through part_path of the target. Name search in reserve_free_name and place_reserved
 * walks the numbered_candidate chain up to kMaxNameChain names.
 */
#include "backup/reserved.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>

#include "core/fs.h"
#include "core/lang.h"
#include "core/text.h"
#include "media/fingerprint.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// symlink_status counts a dangling link as taken; an error other than not-found also counts as
// taken.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::string reservation_error() {
    return msg("création du fichier temporaire impossible", "cannot create the temporary file");
}

} // namespace

bool name_taken(const fs::path& target) {
    return entry_exists(target) || entry_exists(part_path(target));
}

Result<fs::path> reserve_free_name(const fs::path& first) {
    for (std::size_t n = 0; n < kMaxNameChain; ++n) {
        const fs::path candidate = numbered_candidate(first, n);
        if (name_taken(candidate))
            continue;
        // "x": the part file must be new, so one name is never handed out twice.
        std::FILE* file = std::fopen(part_path(candidate).c_str(), "wbx");
        if (file) {
            if (std::fclose(file) != 0) {
                drop_reserved(candidate);
                return fail(reservation_error());
            }
            return candidate;
        }
        // EEXIST means another worker created this part file after name_taken said no, so the next
        // number is tried; any other error ends the search.
        if (errno != EEXIST)
            return fail(reservation_error());
    }
    // Every candidate in the chain was taken.
    return fail(reservation_error());
}

void drop_reserved(const fs::path& target) {
    std::error_code ec;
    fs::remove(part_path(target), ec);
}

Result<PartWriter> open_part(const fs::path& target) {
    ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(part_path(target)));
    PartWriter part;
    part.file.emplace(std::move(file));
    return part;
}

Result<void> write_part(PartWriter& part, std::string_view bytes) {
    if (!part.file)
        return fail(os_error_text(EBADF));
    RETURN_IF_ERROR(part.file->write(bytes));
    part.written += bytes.size();
    return {};
}

Result<void> close_part(PartWriter& part) {
    if (!part.file)
        return fail(os_error_text(EBADF));
    // The optional is emptied before the sync, so after a failed sync or close the writer counts
    // as closed and a second close_part gets EBADF.
    OutputFile file = std::move(*part.file);
    part.file.reset();
    RETURN_IF_ERROR(file.sync());
    return file.close();
}

Result<fs::path> place_reserved(const fs::path& target) {
    const fs::path part = part_path(target);
    for (std::size_t n = 0; n < kMaxNameChain; ++n) {
        const fs::path candidate = numbered_candidate(target, n);
        // Another writer's reservation holds a name as surely as a file does.
        if (n > 0 && name_taken(candidate))
            continue;
        // Candidate 0 skips name_taken because the target's own part file would always make it
        // look taken; the no-replace rename refuses a name that exists.
        auto moved = rename_no_replace(part, candidate);
        if (moved)
            return candidate;
        // The rename failed while the name is still free, so it is not a clash and trying further
        // names would not help.
        if (!entry_exists(candidate)) {
            drop_reserved(target);
            return tl::unexpected(moved.error());
        }
    }
    drop_reserved(target);
    return fail(os_error_text(EEXIST));
}

StoreOutcome store_reserved(BackupRun& run, const fs::path& first, const fs::path& target, MediaKind kind,
                            const StoreHooks& hooks) {
    StoreOutcome out;
    const fs::path part = part_path(target);
    std::error_code ec;
    // A failed size read also skips the fingerprint, and a copied outcome then reports size 0.
    const std::uintmax_t size = fs::file_size(part, ec);
    std::optional<std::string> fingerprint;
    if (!ec) {
        if (auto computed = file_fingerprint(part))
            fingerprint = std::move(*computed);
    }
    // A failed claim_content means another file of this run holds the content. A claim won here is
    // released if placing fails.
    if (fingerprint && (run.index.contains(*fingerprint) || !claim_content(run, *fingerprint))) {
        // Already in the backup: nothing enters it, and only our own part file goes.
        drop_reserved(target);
        out.result = Stored::duplicate;
        thumbnails_of_names_if_missing(run, first, kind, hooks, out,
                                       fingerprint ? std::optional<std::uint64_t>(size) : std::nullopt);
        return out;
    }
    auto placed = place_reserved(target);
    if (!placed) {
        if (fingerprint)
            release_claims(run, *fingerprint, {});
        out.result = Stored::failed;
        out.error = placed.error().message;
        return out;
    }
    // Best effort: some file systems (network and FUSE mounts) cannot flush a folder; the file's own
    // data is on the disk already.
    (void)sync_folder(placed->parent_path());
    if (fingerprint)
        record_fingerprint(run, *fingerprint, path_text(*placed), hooks.log);
    out.result = Stored::copied;
    out.path = *placed;
    out.size = ec ? 0 : size;
    if (hooks.written)
        hooks.written(out);
    thumbnail_of_written(run, *placed, kind, hooks, out);
    return out;
}

} // namespace velmora
