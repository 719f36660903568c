#include "backup/writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/fs.h"
#include "core/lang.h"
#include "core/text.h"
#include "core/time.h"
#include "media/backup_dir.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The claim taken for a free name, or the claim of the file found on disk, in one step under the lock.
std::optional<DestinationClaim> try_claim(BackupRun& run, const std::string& key,
                                          const DestinationClaim& mine) {
    std::lock_guard lock(run.destinationsMutex);
    auto [it, inserted] = run.destinations.try_emplace(key, mine);
    if (inserted)
        return std::nullopt;
    return it->second;
}

} // namespace

Result<std::string> source_fingerprint(const ByteSource& source, SourceCache& cache) {
    ASSIGN_OR_RETURN(ReadFn reader, source.open(cache));
    return content_fingerprint(reader, source.size);
}

std::string sanitize_name(std::string_view text, std::string_view fallback) {
    const std::string_view given = is_blank(text) ? fallback : text;
    std::string out;
    out.reserve(given.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
        const char c = given[i];
        const auto u = static_cast<unsigned char>(c);
        // C2 followed by 80 to 9F is always the whole UTF-8 form of U+0080 to U+009F (C2 can only
        // start a sequence): a C1 control character. Bytes that are no UTF-8 stay as they are.
        if (u == 0xC2 && i + 1 < given.size() && static_cast<unsigned char>(given[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(given[i + 1]) <= 0x9F) {
            out += '_';
            ++i;
            continue;
        }
        if (u < 0x20 || u == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|')
            out += '_';
        else
            out += c;
    }
    if (out == "." || out == "..")
        std::replace(out.begin(), out.end(), '.', '_');
    if (out.size() > kMaxNameBytes) {
        std::string_view stem = name_stem(out);
        std::string extension = out.substr(stem.size());
        if (extension.size() > 16)
            extension.clear();
        std::size_t keep = kMaxNameBytes - extension.size();
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80)
            --keep;
        out = out.substr(0, keep) + extension;
    }
    // A name ending in ".part" would read as an unfinished download, which the next sync deletes.
    if (out.ends_with(".part"))
        out[out.size() - 5] = '_';
    return out;
}

fs::path backup_destination(const fs::path& root, std::optional<std::int64_t> date, std::string_view name,
                            std::string_view name_fallback, std::string_view album,
                            std::string_view album_fallback) {
    const std::string file_name = sanitize_name(name, name_fallback);
    if (date) {
        const CivilDate d = utc_date(*date);
        return root / fmt::format("{:04}", d.year) / fmt::format("{:02}", d.month) / file_name;
    }
    return root / "unknown" / sanitize_name(album, album_fallback) / file_name;
}

std::optional<std::size_t> chain_number(std::string_view entry, std::string_view first_name) {
    if (entry == first_name)
        return 0;
    const std::string_view stem = name_stem(first_name);
    const std::string_view extension = first_name.substr(stem.size());
    if (entry.size() <= stem.size() + 1 + extension.size() || !entry.starts_with(stem) ||
        entry[stem.size()] != '_' || !entry.ends_with(extension))
        return std::nullopt;
    const std::string_view digits =
        entry.substr(stem.size() + 1, entry.size() - stem.size() - 1 - extension.size());
    if (digits.front() == '0' || digits.size() > 6)
        return std::nullopt;
    std::size_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n >= kMaxNameChain)
        return std::nullopt;
    return n;
}

fs::path numbered_candidate(const fs::path& first, std::size_t n) {
    if (n == 0)
        return first;
    const std::string name = first.filename().native();
    const std::string_view stem = name_stem(name);
    const std::string_view extension = std::string_view(name).substr(stem.size());
    return first.parent_path() / fmt::format("{}_{}{}", stem, n, extension);
}

Destination place_file(BackupRun& run, const fs::path& first, const ByteSource& source,
                       std::optional<std::string>& mine, SourceCache& cache) {
    const auto my_fingerprint = [&]() -> Result<std::string> {
        if (!mine) {
            ASSIGN_OR_RETURN(std::string computed, source_fingerprint(source, cache));
            mine = std::move(computed);
        }
        return *mine;
    };
    for (std::size_t n = 0;; ++n) {
        const fs::path candidate = numbered_candidate(first, n);
        std::string key = lower_unicode(path_text(candidate));
        if (std::optional<DestinationClaim> taken = try_claim(run, key, DestinationClaim{mine, source})) {
            std::optional<std::string> theirs = taken->fingerprint;
            if (!theirs && taken->source) {
                if (auto computed = source_fingerprint(*taken->source, cache))
                    theirs = *computed;
            }
            auto own = my_fingerprint();
            if (!own)
                return {Placement::failed, {}, {}, own.error().message};
            if (theirs && *theirs == *own) {
                // A claim without a source is a file found on disk: the first file of the run with
                // its content is present there; the next ones are duplicates of that file.
                std::lock_guard lock(run.destinationsMutex);
                const auto claim = run.destinations.find(key);
                if (claim != run.destinations.end() && claim->second.source)
                    return {Placement::same_in_run, candidate, {}, {}};
                if (claim != run.destinations.end() && claim->second.fingerprint == *own) {
                    claim->second.source = source;
                    return {Placement::same_on_disk, candidate, {}, {}};
                }
            }
            continue;
        }
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(candidate, ec);
        if (ec || !fs::exists(status))
            return {Placement::free_name, candidate, std::move(key), {}};
        // Something lies there already: the same content means the file is present.
        auto own = my_fingerprint();
        if (!own) {
            std::lock_guard lock(run.destinationsMutex);
            run.destinations.erase(key);
            return {Placement::failed, {}, {}, own.error().message};
        }
        std::optional<std::string> existing;
        if (fs::is_regular_file(status)) {
            if (auto fp = file_fingerprint(candidate))
                existing = *fp;
        }
        if (existing && *existing == *own)
            return {Placement::same_on_disk, candidate, std::move(key), {}};
        std::lock_guard lock(run.destinationsMutex);
        DestinationClaim& claim = run.destinations[key];
        claim.fingerprint = existing.value_or(std::string("?"));
        claim.source.reset();
    }
}

bool claim_content(BackupRun& run, const std::string& fingerprint) {
    std::lock_guard lock(run.fingerprintsMutex);
    return run.fingerprints.insert(fingerprint).second;
}

ContentClaim claim_item_content(BackupRun& run, const std::string& destination_key,
                                const std::string& fingerprint, bool indexed) {
    std::lock_guard lock(run.fingerprintsMutex);
    const bool item_seen = !run.items.insert(destination_key + '\n' + fingerprint).second;
    if (!indexed && run.fingerprints.insert(fingerprint).second)
        return ContentClaim::taken;
    return item_seen ? ContentClaim::same_item : ContentClaim::duplicate;
}

void release_claims(BackupRun& run, const std::string& fingerprint, const std::string& destination_key) {
    {
        std::lock_guard lock(run.fingerprintsMutex);
        run.fingerprints.erase(fingerprint);
    }
    if (!destination_key.empty()) {
        std::lock_guard lock(run.destinationsMutex);
        run.destinations.erase(destination_key);
    }
}

namespace {

// Writes the head and the reader's bytes to `part`, puts them on the disk and closes it; gives the
// number of bytes written. On any error the part file is removed.
Result<std::uint64_t> copy_to_part(std::string_view head, const ReadFn& rest, const fs::path& part) {
    ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(part));
    const auto copy = [&]() -> Result<std::uint64_t> {
        RETURN_IF_ERROR(out.write(head));
        std::uint64_t written = head.size();
        std::vector<char> buffer(kCopyChunk);
        for (;;) {
            ASSIGN_OR_RETURN(std::size_t got, rest(buffer.data(), buffer.size()));
            if (got == 0)
                break;
            RETURN_IF_ERROR(out.write(std::string_view(buffer.data(), got)));
            written += got;
        }
        RETURN_IF_ERROR(out.sync());
        RETURN_IF_ERROR(out.close());
        return written;
    };
    Result<std::uint64_t> outcome = copy();
    if (!outcome) {
        {
            OutputFile closing = std::move(out); // closed before the removal
        }
        std::error_code ec;
        fs::remove(part, ec);
    }
    return outcome;
}

// Reads up to kFingerprintPrefix bytes into `head`; true when the reader reached its end.
Result<bool> read_head(const ReadFn& reader, std::string& head) {
    head.resize(kFingerprintPrefix);
    std::size_t have = 0;
    while (have < head.size()) {
        auto got = reader(head.data() + have, head.size() - have);
        if (!got) {
            head.clear();
            return tl::unexpected(got.error());
        }
        if (*got == 0) {
            head.resize(have);
            return true;
        }
        have += std::min(*got, head.size() - have);
    }
    return false;
}

// The fingerprint of a content whose first bytes are in memory.
Result<std::string> head_fingerprint(std::string_view head, std::uint64_t stated_size) {
    std::size_t at = 0;
    const ReadFn from_memory = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
        const std::size_t n = std::min(size, head.size() - at);
        std::memcpy(buffer, head.data() + at, n);
        at += n;
        return n;
    };
    return content_fingerprint(from_memory, stated_size);
}

const ReadFn kNothingLeft = [](char*, std::size_t) -> Result<std::size_t> { return std::size_t{0}; };

} // namespace

fs::path part_path(const fs::path& target) {
    fs::path part = target;
    part += ".part";
    return part;
}

Result<std::uint64_t> write_through_temp(std::string_view head, const ReadFn& rest, const fs::path& target) {
    const fs::path part = part_path(target);
    ASSIGN_OR_RETURN(std::uint64_t written, copy_to_part(head, rest, part));
    if (auto renamed = rename_no_replace(part, target); !renamed) {
        std::error_code ec;
        fs::remove(part, ec);
        return fail(renamed.error().message);
    }
    // Best effort: some file systems (network and FUSE mounts) cannot flush a folder; the file's
    // own data is on the disk already.
    (void)sync_folder(target.parent_path());
    return written;
}

Result<void> set_modified_time(const fs::path& file, std::int64_t instant) {
    // The file clock holds about ±292 years around its epoch (2174); dates outside are left alone.
    const auto at =
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(instant)));
    if (at < std::chrono::ceil<std::chrono::seconds>(fs::file_time_type::min()) ||
        at > std::chrono::floor<std::chrono::seconds>(fs::file_time_type::max()))
        return fail("date out of range");
    std::error_code ec;
    fs::last_write_time(file, std::chrono::time_point_cast<fs::file_time_type::duration>(at), ec);
    if (ec)
        return fail(os_error_text(ec));
    return {};
}

void record_fingerprint(BackupRun& run, const std::string& fingerprint, std::string_view file_label,
                        const std::function<void(std::string_view)>& log) {
    if (auto inserted = run.index.insert(fingerprint); !inserted && log)
        log(msgf("Empreinte non enregistrée : {} ({})", "Fingerprint not saved: {} ({})", file_label,
                 inserted.error().message));
}

bool is_disk_full(std::string_view error) {
    // os_error_text ends every text of the system with "(os error N)", whatever the language.
    for (const int code : {ENOSPC, EDQUOT})
        if (error.find(fmt::format("(os error {})", code)) != std::string_view::npos)
            return true;
    return false;
}

namespace {

// Whether something (of any type, links not followed) lies at the path; false when that cannot be
// told, so that a look along a chain of names ends at a folder it cannot read.
bool entry_there(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The thumbnail of a file already in the backup, when it is a regular file (not a link) without one:
// handed to the caller's pool, or made here. True when it was handed over or made.
bool thumbnail_if_missing(BackupRun& run, const fs::path& file, MediaKind kind, const StoreHooks& hooks,
                          StoreOutcome& out) {
    if (!thumbnail_missing(run.root, file))
        return false;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec)
        return false;
    note_kept_file(run, file, kind);
    if (hooks.thumbnail) {
        hooks.thumbnail(file, kind, ExistingThumbnail::kept);
    } else {
        ThumbOutcome made = make_thumbnail(run.root, file, kind);
        if (made.result == ThumbResult::failed)
            note_thumbnail_failed(run, file);
        if (out.thumbnail.result != ThumbResult::failed)
            out.thumbnail = std::move(made);
    }
    return true;
}

} // namespace

// The numbered names found by a run's one read of a folder.
struct FolderNames {
    std::mutex mutex; // held while the folder is read, so no two workers read it
    bool read = false;
    // Each entry that is a numbered name of a chain (its number 1 or more): the hash of the chain's
    // first name and the number, sorted. Two first names of one hash would only make a look try a
    // name of the other's chain, which holds no file there or one of that chain: nothing is wrong.
    std::vector<std::pair<std::size_t, std::uint32_t>> numbered;
};

namespace {

// The chain whose numbered name the entry is, as chain_number reads it: its first name and number.
// (A name stem_N.ext has one first name at most, stem.ext: the last "_" of its stem parts them.)
std::optional<std::pair<std::string, std::size_t>> numbered_name_of(std::string_view entry) {
    const std::string_view stem = name_stem(entry);
    const std::size_t cut = stem.rfind('_');
    if (cut == std::string_view::npos)
        return std::nullopt;
    std::string first_name(stem.substr(0, cut));
    first_name += entry.substr(stem.size());
    const std::optional<std::size_t> n = chain_number(entry, first_name);
    if (!n || *n == 0)
        return std::nullopt;
    return std::pair{std::move(first_name), *n};
}

std::size_t name_hash(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

// Reads the folder's names into `names` (once: a failed read keeps what it found).
void read_folder_names(BackupRun& run, const fs::path& folder, FolderNames& names) {
    names.read = true;
    run.folderReads.fetch_add(1, std::memory_order_relaxed);
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (auto numbered = numbered_name_of(it->path().filename().native()))
            names.numbered.emplace_back(name_hash(numbered->first),
                                        static_cast<std::uint32_t>(numbered->second));
    }
    std::sort(names.numbered.begin(), names.numbered.end());
    names.numbered.erase(std::unique(names.numbered.begin(), names.numbered.end()), names.numbered.end());
    names.numbered.shrink_to_fit();
}

// The names of first's chain past the number `gap` that the run's read of their folder found, in
// order; the first call for a folder reads it.
std::vector<fs::path> chain_names_past(BackupRun& run, const fs::path& first, std::size_t gap) {
    const fs::path folder = first.has_parent_path() ? first.parent_path() : fs::path(".");
    std::shared_ptr<FolderNames> names;
    {
        std::lock_guard lock(run.foldersMutex);
        std::shared_ptr<FolderNames>& slot = run.folders[folder.native()];
        if (!slot)
            slot = std::make_shared<FolderNames>();
        names = slot;
    }
    std::vector<fs::path> past;
    std::lock_guard lock(names->mutex);
    if (!names->read)
        read_folder_names(run, folder, *names);
    const std::size_t key = name_hash(first.filename().native());
    for (auto it = std::upper_bound(names->numbered.begin(), names->numbered.end(),
                                    std::pair{key, static_cast<std::uint32_t>(gap)});
         it != names->numbered.end() && it->first == key; ++it)
        past.push_back(numbered_candidate(first, it->second));
    return past;
}

} // namespace

void thumbnail_of_written(BackupRun& run, const fs::path& file, MediaKind kind, const StoreHooks& hooks,
                          StoreOutcome& out) {
    note_kept_file(run, file, kind);
    if (hooks.thumbnail) {
        hooks.thumbnail(file, kind, ExistingThumbnail::replaced_unless_owned);
        return;
    }
    out.thumbnail = make_thumbnail(run.root, file, kind, nullptr, ExistingThumbnail::replaced_unless_owned);
    if (out.thumbnail.result == ThumbResult::failed)
        note_thumbnail_failed(run, file);
}

void thumbnails_of_names_if_missing(BackupRun& run, const fs::path& first, MediaKind kind,
                                    const StoreHooks& hooks, StoreOutcome& out,
                                    std::optional<std::uint64_t> size) {
    // Along the names up to the first free one; a regular file of the content's size met there is
    // taken for the content itself.
    bool content_met = false;
    std::size_t gap = 0;
    for (; gap < kMaxNameChain; ++gap) {
        const fs::path candidate = numbered_candidate(first, gap);
        // One look tells both whether something lies there and, for a regular file, its size.
        const Result<std::optional<FileInfo>> info = link_info(candidate);
        const bool file = info && *info;
        if (!file && !entry_there(part_path(candidate)))
            break;
        if (!file)
            continue;
        thumbnail_if_missing(run, candidate, kind, hooks, out);
        if ((*info)->regular)
            content_met = content_met || !size || (*info)->size == *size;
    }
    if (content_met || gap == kMaxNameChain)
        return;
    // Not met before the free name: the content may lie further on. A writer passes over a name that
    // holds another file and places its own under a later one; when that file leaves meanwhile (set
    // aside as a duplicate, quarantined), the content is left behind a free name.
    for (const fs::path& candidate : chain_names_past(run, first, gap))
        thumbnail_if_missing(run, candidate, kind, hooks, out);
}

void note_kept_file(BackupRun& run, const fs::path& file, MediaKind kind) {
    const std::string& text = file.native();
    const std::string& root = run.root.native();
    // Below the backup folder the path is kept from there; root / rest gives it back, as root / a
    // whole path gives that path.
    std::string_view rest = text;
    if (!root.empty() && text.size() > root.size() + 1 && text.starts_with(root) &&
        (root.back() == '/' || text[root.size()] == '/'))
        rest.remove_prefix(root.back() == '/' ? root.size() : root.size() + 1);
    std::lock_guard lock(run.keptMutex);
    run.kept += kind == MediaKind::video ? 'v' : 'p';
    run.kept += rest;
    run.kept += '\0';
}

void note_thumbnail_failed(BackupRun& run, const fs::path& file) {
    std::lock_guard lock(run.keptMutex);
    run.thumbnailFailed.insert(file.native());
}

std::size_t remake_missing_thumbnails(BackupRun& run,
                                      const std::function<void(const fs::path&, const ThumbOutcome&)>& failed,
                                      const std::atomic<bool>* stop, std::uint64_t* left) {
    std::string kept;
    std::unordered_set<std::string> failed_before;
    {
        std::lock_guard lock(run.keptMutex);
        kept.swap(run.kept);
        failed_before.swap(run.thumbnailFailed);
    }
    std::size_t made = 0;
    // The files left without a thumbnail, each once (a file found in place may be noted twice).
    std::unordered_set<std::string> without;
    for (std::size_t at = 0; at < kept.size();) {
        const std::size_t end = std::min(kept.find('\0', at), kept.size());
        const MediaKind kind = kept[at] == 'v' ? MediaKind::video : MediaKind::photo;
        const fs::path file = run.root / kept.substr(at + 1, end - at - 1);
        at = end + 1;
        if (!thumbnail_missing(run.root, file))
            continue;
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec)
            continue; // moved away meanwhile (set aside, repaired): it needs none here
        if (failed_before.contains(file.native())) {
            without.insert(file.native());
            continue;
        }
        const ThumbOutcome outcome =
            make_thumbnail(run.root, file, kind, stop, ExistingThumbnail::kept, ThumbStop::ffmpeg_only);
        if (outcome.result == ThumbResult::made)
            ++made;
        else if (outcome.result == ThumbResult::failed && failed)
            failed(file, outcome);
        if (outcome.result != ThumbResult::made && thumbnail_missing(run.root, file))
            without.insert(file.native());
    }
    if (left != nullptr)
        *left += without.size();
    return made;
}

StoreOutcome store_file(BackupRun& run, const fs::path& first, const ByteSource& source,
                        std::optional<std::int64_t> date, MediaKind kind, SourceCache& cache,
                        const StoreHooks& hooks) {
    StoreOutcome out;
    const auto failed = [&out](std::string error) {
        out.result = Stored::failed;
        out.error = std::move(error);
        return out;
    };
    auto reader = source.open(cache);
    if (!reader)
        return failed(reader.error().message);
    std::string head;
    auto ended = read_head(*reader, head);
    if (!ended)
        return failed(ended.error().message);
    auto fingerprint = head_fingerprint(head, source.size);
    if (!fingerprint)
        return failed(fingerprint.error().message);
    const std::string& fp = *fingerprint;
    switch (claim_item_content(run, lower_unicode(path_text(first)), fp, run.index.contains(fp))) {
    case ContentClaim::taken:
        break;
    case ContentClaim::duplicate:
        out.result = Stored::duplicate;
        thumbnails_of_names_if_missing(run, first, kind, hooks, out, source.size);
        return out;
    case ContentClaim::same_item:
        out.result = Stored::already_present;
        thumbnails_of_names_if_missing(run, first, kind, hooks, out, source.size);
        return out;
    }
    const fs::path folder = first.has_parent_path() ? first.parent_path() : run.root;
    if (auto made = create_backup_subdirs(run.root, folder); !made) {
        release_claims(run, fp, {});
        return failed(made.error().message);
    }
    std::optional<std::string> mine = fp;
    const Destination placed = place_file(run, first, source, mine, cache);
    switch (placed.placement) {
    case Placement::failed:
        release_claims(run, fp, {});
        return failed(placed.error);
    case Placement::same_in_run:
        out.result = Stored::duplicate;
        return out;
    case Placement::same_on_disk:
        record_fingerprint(run, fp, path_text(placed.path), hooks.log);
        out.result = Stored::already_present;
        if (!thumbnail_if_missing(run, placed.path, kind, hooks, out))
            note_kept_file(run, placed.path, kind);
        return out;
    case Placement::free_name:
        break;
    }
    const fs::path& target = placed.path;
    const Result<std::uint64_t> written = write_through_temp(head, *ended ? kNothingLeft : *reader, target);
    if (!written) {
        release_claims(run, fp, placed.key);
        return failed(written.error().message);
    }
    head.clear();
    head.shrink_to_fit();
    if (date) {
        // A date the file system cannot hold leaves the file's own time.
        if (auto dated = set_modified_time(target, *date); !dated) {
        }
    }
    record_fingerprint(run, fp, path_text(target), hooks.log);
    out.result = Stored::copied;
    out.path = target;
    out.size = *written;
    if (hooks.written)
        hooks.written(out);
    thumbnail_of_written(run, target, kind, hooks, out);
    return out;
}

} // namespace velmora
