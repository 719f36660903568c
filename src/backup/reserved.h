// Files whose bytes arrive over time (the sync's downloads): a free name is reserved before the first
// byte, the bytes go into the reservation's part file as they come (each attempt starting again from
// the first byte), and the filled part file then enters the backup like every other file: the
// fingerprint (a content already backed up is dropped), the rename that never replaces, the index and
// the thumbnail.
//
// Threads: every function may run on any thread. A reservation belongs to the worker that made it;
// its PartWriter is used on that worker's thread only. The BackupRun is shared as in writer.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "backup/writer.h"
#include "core/fs.h"
#include "core/result.h"
#include "media/kinds.h"

namespace velmora {

// True when the folder holds an entry (of any type, links not followed) of that name, or of that name
// followed by ".part".
bool name_taken(const std::filesystem::path& target);

// Reserves the first free name among first, stem_1.ext, stem_2.ext ... (numbered_candidate): the
// first one for which name_taken is false gets its part file, created empty and exclusively, so no
// other worker, run or process takes that name until the part file is placed or dropped. A name
// taken meanwhile by another reservation moves on to the next one. The answer is the reserved name;
// the error "création du fichier temporaire impossible" / "cannot create the temporary file".
Result<std::filesystem::path> reserve_free_name(const std::filesystem::path& first);

// Removes the part file of a reservation that will not be filled (a failure is ignored).
void drop_reserved(const std::filesystem::path& target);

// The part file of a reservation, open for one write from its first byte; each write goes straight
// to the file (no buffer of its own).
struct PartWriter {
    std::optional<OutputFile> file;
    std::uint64_t written = 0;
};

// Opens the reservation's part file for writing, emptied (or created again when it vanished). The
// error is the operating system's text.
Result<PartWriter> open_part(const std::filesystem::path& target);

// Appends the bytes; the error is the operating system's text.
Result<void> write_part(PartWriter& part, std::string_view bytes);

// Puts the part file's data on the disk (as every writer does before its rename) and closes it; the
// error is the operating system's text.
Result<void> close_part(PartWriter& part);

// Renames the reservation's part file to its name, or, when that name was taken meanwhile, to the
// next free name after it; never replaces a file. On failure the part file is removed and the error
// is the operating system's text.
Result<std::filesystem::path> place_reserved(const std::filesystem::path& target);

// Brings a filled (closed) part file, reserved from the first name `first`, into the backup: its size
// and fingerprint; a content the index holds or another file of the run took is a duplicate and only
// the part file is removed (the files already under first's names get a thumbnail they lack:
// thumbnails_of_names_if_missing, as a run cut short may have left one placed without it); otherwise
// the part file takes its name (place_reserved) and the folder's entry is put on the disk, the
// fingerprint goes into the index, `written` runs and the thumbnail is made (or handed to
// hooks.thumbnail). A part file whose fingerprint cannot be read is still placed (copied,
// with nothing added to the index). The file keeps the time of its writing.
StoreOutcome store_reserved(BackupRun& run, const std::filesystem::path& first,
                            const std::filesystem::path& target, MediaKind kind, const StoreHooks& hooks);

} // namespace velmora
