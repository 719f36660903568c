#include "tools/installs.h"

#include "core/endpoints.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/process.h"
#include "core/real_dir.h"
#include "media/archive.h"
#include "media/download.h"
#include "media/http.h"
#include "media/kinds.h"
#include "media/manifest.h"
#include "media/thumbnails.h"
#include "settings/folders.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmora {

namespace {

namespace fs = std::filesystem;

// How long the new FFmpeg may take to answer -version.
constexpr std::chrono::milliseconds kVersionLimit{30'000};

// The checksum of an entry: 64 hexadecimal digits, lower-cased; nullopt otherwise.
std::optional<std::string> sha256_of(const ManifestEntry& entry) {
    if (!entry.sha256 || entry.sha256->size() != 64)
        return std::nullopt;
    std::string hex = *entry.sha256;
    for (char& c : hex) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return hex;
}

// Nothing unchecked is downloaded: the address must be https and the checksum given.
Result<std::string> checked_sha256(const std::string& url, const ManifestEntry& entry) {
    if (!check_secure_url(url, endpoints().allow_loopback_http))
        return fail(msgf("Adresse de téléchargement refusée (https exigé) : {}",
                         "Download address refused (https required): {}", url));
    auto sha = sha256_of(entry);
    if (!sha)
        return fail(msg("Empreinte SHA-256 absente ou invalide dans version.json",
                        "SHA-256 checksum missing or invalid in version.json"));
    return *sha;
}

// Nothing is downloaded without its size: the transfer stops as soon as it passes it.
Result<std::uint64_t> checked_size(const ManifestEntry& entry) {
    if (entry.sizeBytes == 0)
        return fail(msg("Taille du fichier absente ou nulle dans version.json",
                        "File size missing or zero in version.json"));
    return entry.sizeBytes;
}

std::string download_cancelled_text() {
    return msg("Téléchargement annulé", "Download cancelled");
}

// The texts of a failed download say what failed before the client's or the system's words; a stop
// stays "Download cancelled".
std::string ffmpeg_download_failed(const JobState& job, const std::string& detail) {
    if (job.stop.load())
        return download_cancelled_text();
    return msgf("Téléchargement de FFmpeg impossible : {}", "Could not download FFmpeg: {}", detail);
}

std::string relief_download_failed(const JobState& job, const std::string& detail) {
    if (job.stop.load())
        return download_cancelled_text();
    return msgf("Téléchargement du relief impossible : {}", "Could not download the terrain: {}", detail);
}

bool non_empty_object(const json& value) {
    return value.is_object() && !value.empty();
}

} // namespace

Result<json> ffmpeg_install(JobState& job) {
    auto fetched = fetch_manifest();
    if (!fetched)
        return fail(ffmpeg_download_failed(job, fetched.error().message));
    const DownloadManifest manifest = std::move(*fetched);
    // The manifest's `ffmpeg` entry is the Windows program; Linux has an entry of its own.
    constexpr const char* key = "ffmpegLinux";
    if (!non_empty_object(manifest) || !manifest.contains(key))
        return fail(msg("Support vidéo non publié (version.json sans champ ffmpegLinux)",
                        "Video support not published (version.json has no ffmpegLinux field)"));
    const json& object = manifest[key];
    const ManifestEntry entry = manifest_entry(manifest, key);
    if (!non_empty_object(object) || !entry.url || entry.url->empty())
        return fail(msg("URL FFmpeg absente", "FFmpeg URL missing"));
    ASSIGN_OR_RETURN(std::string sha256, checked_sha256(*entry.url, entry));
    ASSIGN_OR_RETURN(std::uint64_t size, checked_size(entry));
    const json version = object.contains("version") ? object["version"] : json(nullptr);

    const fs::path folder = data_dir() / "tools";
    RETURN_IF_ERROR(create_dirs(folder));
    const fs::path part = folder / "ffmpeg.part";
    const fs::path program = folder / "ffmpeg";
    // A part file left by an earlier run may carry the executable mode: start from a new file.
    remove_quietly(part);
    auto downloaded = download_verified(job, *entry.url, part, size, sha256,
                                        msg("Téléchargement de FFmpeg…", "Downloading FFmpeg…"));
    if (!downloaded) {
        remove_quietly(part);
        return fail(ffmpeg_download_failed(job, downloaded.error().message));
    }
    // Executable only now that size and checksum passed; it must answer before it replaces anything.
    std::error_code ec;
    fs::permissions(part, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) {
        remove_quietly(part);
        return fail(os_error_text(ec));
    }
    auto answer = run_program({part.string(), "-version"}, kVersionLimit, &job.stop);
    // The status still reads "Downloading": a stop during the check is the download's stop.
    if (job.stop.load()) {
        remove_quietly(part);
        return fail(download_cancelled_text());
    }
    if (!answer || *answer != 0) {
        remove_quietly(part);
        return fail(
            msgf("Le programme FFmpeg téléchargé ne fonctionne pas ({})",
                 "The downloaded FFmpeg program does not work ({})",
                 answer ? msgf("code de sortie {}", "exit code {}", *answer) : answer.error().message));
    }
    fs::rename(part, program, ec);
    if (ec) {
        remove_quietly(part);
        return fail(os_error_text(ec));
    }
    // The program answered its check: it stays, and the next lookup probes again (a second answer
    // here could time out on a loaded machine and would prove nothing more).
    reset_ffmpeg_cache();
    json result = json::object();
    result["path"] = program.string();
    result["version"] = version;
    return result;
}

namespace {

constexpr std::size_t kTileBuffer = 8 * 1024;

bool number_text(std::string_view text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The tile's place below the relief folder for an entry named relief/<zoom>/<column>/<row>.jpg,
// either separator; nullopt for every other name (folders, absolute names, drives, "..", NUL).
std::optional<fs::path> tile_path(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 4 || parts[0] != "relief" || !number_text(parts[1]) || !number_text(parts[2]))
        return std::nullopt;
    std::string_view row = parts[3];
    if (!row.ends_with(".jpg"))
        return std::nullopt;
    row.remove_suffix(4);
    if (!number_text(row))
        return std::nullopt;
    return fs::path(std::string(parts[1])) / std::string(parts[2]) / std::string(parts[3]);
}

Result<void> copy_entry(ZipEntryReader& reader, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return fail(os_error_text(ec));
    ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(target));
    std::array<char, kTileBuffer> buffer{};
    for (;;) {
        ASSIGN_OR_RETURN(std::size_t got, reader.read(buffer.data(), buffer.size()));
        if (got == 0)
            break;
        RETURN_IF_ERROR(out.write(std::string_view(buffer.data(), got)));
    }
    // On its way to the disk now; sync_tiles waits for it before the tiles are put in place.
    out.start_writeback();
    return out.close();
}

fs::path maps_dir() {
    return data_dir() / "maps";
}

// The maps folder entered below the data folder without following a link at its name, so that a
// link put in its place never takes a removal or a rename elsewhere.
Result<RealDir> open_maps() {
    return RealDir::open(data_dir(), {"maps"}, RealDir::Missing::fail);
}

// Puts a file's data and metadata on the disk.
Result<void> sync_file(const fs::path& path) {
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(os_error_text(errno));
    if (::fsync(fd.get()) != 0)
        return fail(os_error_text(errno));
    return {};
}

// Puts every tile and folder below the folder, and the folder itself, on the disk.
Result<void> sync_tiles(const fs::path& folder) {
    std::vector<fs::path> folders{folder};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec)
            break;
        if (type == fs::file_type::directory)
            folders.push_back(it->path());
        else if (type == fs::file_type::regular)
            RETURN_IF_ERROR(sync_file(it->path()));
    }
    if (ec)
        return fail(os_error_text(ec));
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        RETURN_IF_ERROR(sync_folder(*it));
    return {};
}

// Held while the installed tiles and the set aside change names, so that a lookup from the
// interface never puts the old set back in the middle of an install's swap.
std::mutex& relief_swap_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The names in the maps folder: the installed tiles, the set put aside during a swap, the new set.
constexpr const char* kRelief = "relief";
constexpr const char* kReliefAside = "relief.old";
constexpr const char* kReliefNew = "relief.new";

constexpr const char* kReliefPart = "relief.zip.part";

// Set while an install runs, changed under the swap mutex: its download, its new tiles and the set
// it put aside are in use, and no lookup tidies them away.
std::atomic<bool>& relief_installing() {
    static std::atomic<bool> installing{false};
    return installing;
}

// Set while a tidy holds what a cut install left (ReliefLeftovers), changed under the swap mutex: no
// install begins and no other tidy starts until it is cleared, which relief_tidy_ended announces.
std::atomic<bool>& relief_tidying() {
    static std::atomic<bool> tidying{false};
    return tidying;
}

std::condition_variable& relief_tidy_ended() {
    static std::condition_variable ended;
    return ended;
}

// Marks an install as running for its whole length, once no tidy holds the leftovers: the names it
// is about to use are then its own. A stop while it waits leaves it unheld.
class ReliefInstallMark {
  public:
    explicit ReliefInstallMark(const JobState& job) {
        std::unique_lock lock(relief_swap_mutex());
        while (relief_tidying().load() && !job.stop.load())
            relief_tidy_ended().wait_for(lock, kPausePoll);
        if (relief_tidying().load())
            return;
        relief_installing().store(true);
        m_held = true;
    }
    ReliefInstallMark(const ReliefInstallMark&) = delete;
    ReliefInstallMark& operator=(const ReliefInstallMark&) = delete;
    ~ReliefInstallMark() {
        if (!m_held)
            return;
        std::lock_guard lock(relief_swap_mutex());
        relief_installing().store(false);
    }
    bool held() const { return m_held; }

  private:
    bool m_held = false;
};

// Whether the set under the name is whole: a real folder holding the tile 0/0/0.jpg as a regular
// file, no link followed on the way.
bool set_whole(const RealDir& maps, const char* name) {
    auto row = maps.enter({name, "0", "0"}, RealDir::Missing::fail);
    if (!row)
        return false;
    auto tile = row->info("0.jpg");
    return tile && tile->regular && !tile->link;
}

bool relief_whole(const RealDir& maps) {
    return set_whole(maps, kRelief);
}

// A program that ended between the two renames of a swap left the tiles only aside: they go back,
// only when whole. A set aside without its test tile is one whose removal was cut short; it stays
// aside for the leftovers' removal. Called with the swap mutex held.
void put_aside_tiles_back(const RealDir& maps) {
    if (maps.has(kReliefAside) && !maps.has(kRelief) && set_whole(maps, kReliefAside))
        (void)maps.rename_no_replace(kReliefAside, kRelief);
}

void restore_aside_tiles() {
    std::lock_guard lock(relief_swap_mutex());
    if (auto maps = open_maps())
        put_aside_tiles_back(*maps);
}

// Removes the test tile of the set under the name, so that it no longer reads as whole whatever
// becomes of the rest. A set without one (or with a folder in its place) is no error.
Result<void> remove_test_tile(const RealDir& maps, const std::string& name) {
    auto row = maps.enter({name, "0", "0"}, RealDir::Missing::fail);
    if (!row)
        return {};
    auto tile = row->find("0.jpg");
    if (!tile)
        return fail(tile.error().message);
    if (!*tile || ((*tile)->directory && !(*tile)->link))
        return {};
    return row->remove("0.jpg");
}

// Removes the set (or whatever else) under the name in the held maps folder, its test tile first, so
// that a removal cut short never leaves tiles that pass for whole: a test tile that cannot go keeps
// the whole set. Through the held folders only: a link in the tree is removed as a link, and what it
// leads to stays. What cannot be removed is passed over and told in the answer.
TreeRemoval remove_set(const RealDir& maps, const std::string& name) {
    if (auto tile = remove_test_tile(maps, name); !tile) {
        TreeRemoval kept;
        kept.left.push_back({name + "/0/0/0.jpg", tile.error().message});
        kept.left_count = 1;
        return kept;
    }
    return maps.remove_tree(name);
}

// Says in the program's output what a removal in the maps folder left, and why: the next start tries
// again, and this is where its owner learns what keeps it from going.
void log_left(const RealDir& maps, const TreeRemoval& removal) {
    for (const TreeRemoval::Left& left : removal.left) {
        const std::string line =
            msgf("Fond de carte en relief : {} n'a pas pu être supprimé ({})",
                 "Relief map: {} could not be removed ({})", path_text(maps.path() / left.path), left.reason);
        std::fprintf(stderr, "velmora: %s\n", line.c_str());
    }
    if (removal.left_count > removal.left.size()) {
        const std::string line = msgf(
            "Fond de carte en relief : {} autres éléments n'ont pas pu être supprimés",
            "Relief map: {} more entries could not be removed", removal.left_count - removal.left.size());
        std::fprintf(stderr, "velmora: %s\n", line.c_str());
    }
}

// Removes the set under the name as remove_set does, and logs what it left.
void remove_set_logging(const RealDir& maps, const std::string& name) {
    log_left(maps, remove_set(maps, name));
}

} // namespace

Result<void> extract_relief_archive(const fs::path& archive, JobState& job, const fs::path& destination,
                                    const ReliefLimits& limits) {
    ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(archive));
    const std::uint64_t count = zip.entry_count();
    if (count > limits.max_entries)
        return fail(msgf("L'archive du fond de carte compte trop d'entrées ({}, plus de {})",
                         "The relief map archive has too many entries ({}, more than {})", count,
                         limits.max_entries));
    // The tiles and their announced sizes, checked against the limit before anything is written; a
    // tile that delivers more than it announces fails while it is copied.
    std::vector<std::pair<std::uint64_t, fs::path>> tiles;
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        ASSIGN_OR_RETURN(ZipEntryInfo info, zip.entry(i));
        if (info.link)
            continue;
        auto tile = tile_path(info.name);
        if (!tile)
            continue;
        bytes += info.size;
        if (info.size > limits.max_bytes || bytes > limits.max_bytes)
            return fail(msgf(
                "L'archive du fond de carte est trop volumineuse une fois décompressée (plus de {} "
                "octets)",
                "The relief map archive is too large once unpacked (more than {} bytes)", limits.max_bytes));
        tiles.emplace_back(i, std::move(*tile));
    }
    // The test tile last: until every other tile is written the set never reads as whole.
    const fs::path test_tile = fs::path("0") / "0" / "0.jpg";
    std::stable_partition(tiles.begin(), tiles.end(), [&](const auto& t) { return t.second != test_tile; });

    job.total.store(count);
    job.done.store(0);
    job.set_status(msg("Installation du fond de carte…", "Installing the relief map…"));
    for (const auto& [index, tile] : tiles) {
        if (!pause_gate(job.paused, job.stop, kPausePoll))
            return fail(msg("Installation annulée", "Installation cancelled"));
        ASSIGN_OR_RETURN(ZipEntryReader reader, zip.open_entry(index));
        RETURN_IF_ERROR(copy_entry(reader, destination / tile));
        job.done.fetch_add(1);
    }
    return {};
}

Result<json> map_relief_install(JobState& job, const ReliefLimits& limits) {
    auto fetched = fetch_manifest();
    if (!fetched)
        return fail(relief_download_failed(job, fetched.error().message));
    const DownloadManifest manifest = std::move(*fetched);
    constexpr const char* key = "mapRelief";
    if (!non_empty_object(manifest) || !manifest.contains(key))
        return fail(msg("Fond de carte en relief pas encore publié", "Relief map not published yet"));
    const ManifestEntry entry = manifest_entry(manifest, key);
    if (!entry.url || entry.url->empty())
        return fail(msg("URL du fond de carte absente", "Map URL missing"));
    ASSIGN_OR_RETURN(std::string sha256, checked_sha256(*entry.url, entry));
    ASSIGN_OR_RETURN(std::uint64_t size, checked_size(entry));

    const fs::path maps = maps_dir();
    RETURN_IF_ERROR(create_dirs(maps));
    // Every removal below goes through the maps folder held open here.
    ASSIGN_OR_RETURN(const RealDir held, open_maps());
    const ReliefInstallMark running(job);
    if (!running.held())
        return fail(download_cancelled_text());
    const fs::path part = maps / kReliefPart;
    const fs::path fresh = maps / kReliefNew;
    const fs::path installed = maps / kRelief;
    // A run that ended between the two renames below left the tiles aside: put them back; a set
    // aside beside installed tiles is an old one whose deletion was cut short.
    restore_aside_tiles();
    remove_set_logging(held, kReliefAside);
    std::error_code ec;

    auto downloaded =
        download_verified(job, *entry.url, part, size, sha256,
                          msg("Téléchargement du fond de carte…", "Downloading the relief map…"));
    if (!downloaded) {
        remove_quietly(part);
        return fail(relief_download_failed(job, downloaded.error().message));
    }
    remove_set_logging(held, kReliefNew);
    auto unpacked = extract_relief_archive(part, job, fresh, limits);
    remove_quietly(part);
    if (!unpacked) {
        remove_set_logging(held, kReliefNew);
        return fail(unpacked.error().message);
    }
    if (!fs::exists(fresh / "0" / "0" / "0.jpg", ec)) {
        remove_set_logging(held, kReliefNew);
        return fail(msg("Archive du fond de carte incomplète", "Relief map archive incomplete"));
    }
    // The new tiles are on the disk before any name changes: a power cut cannot leave empty tiles in
    // place of the old set.
    if (auto synced = sync_tiles(fresh); !synced) {
        remove_set_logging(held, kReliefNew);
        return fail(synced.error().message);
    }
    {
        // The installed tiles go aside first and are deleted only once the new ones are in place
        // and the renames are on the disk.
        // Renamed inside the held maps folder, never replacing anything.
        std::lock_guard lock(relief_swap_mutex());
        const bool had = held.has(kRelief);
        if (had) {
            if (auto moved = held.rename_no_replace(kRelief, kReliefAside); !moved) {
                remove_set_logging(held, kReliefNew);
                return fail(moved.error().message);
            }
        }
        if (auto placed = held.rename_no_replace(kReliefNew, kRelief); !placed) {
            if (had)
                (void)held.rename_no_replace(kReliefAside, kRelief);
            remove_set_logging(held, kReliefNew);
            return fail(placed.error().message);
        }
        // Until this is on the disk the old set stays aside, to be put back or deleted later.
        RETURN_IF_ERROR(held.sync());
    }
    remove_set_logging(held, kReliefAside);
    json result = json::object();
    result["path"] = installed.string();
    return result;
}

ReliefLeftovers::ReliefLeftovers(std::vector<std::string> names) : m_names(std::move(names)), m_held(true) {}

ReliefLeftovers::ReliefLeftovers(ReliefLeftovers&& other) noexcept
    : m_names(std::move(other.m_names)), m_held(std::exchange(other.m_held, false)) {}

ReliefLeftovers::~ReliefLeftovers() {
    if (!m_held)
        return;
    {
        std::lock_guard lock(relief_swap_mutex());
        relief_tidying().store(false);
    }
    relief_tidy_ended().notify_all();
}

namespace {

// Whether the set under the name is a real folder that surely lacks its test tile: 0/0/0.jpg or a
// folder on its way is missing, or something other than a regular file or a real folder stands there.
// A look that fails (too many open files, an I/O error) says no, so that whole tiles are never taken
// for incomplete ones.
bool set_lacks_test_tile(const RealDir& maps, const std::string& name) {
    auto top = maps.find(name);
    if (!top || !*top || (*top)->link || !(*top)->directory)
        return false;
    auto dir = maps.enter({name}, RealDir::Missing::fail);
    if (!dir)
        return false;
    for (const char* part : {"0", "0"}) {
        auto found = dir->find(part);
        if (!found)
            return false;
        if (!*found || (*found)->link || !(*found)->directory)
            return true;
        auto below = dir->enter({part}, RealDir::Missing::fail);
        if (!below)
            return false;
        dir = std::move(below);
    }
    auto tile = dir->find("0.jpg");
    if (!tile)
        return false;
    return !*tile || (*tile)->link || !(*tile)->regular;
}

// Puts the installed tiles under the name of the set aside, or inside that set when one is there
// already, never replacing anything; what stands there is removed with the set aside. Called with the
// swap mutex held.
Result<void> put_relief_aside(const RealDir& maps) {
    if (!maps.has(kReliefAside))
        return maps.rename_no_replace(kRelief, kReliefAside);
    ASSIGN_OR_RETURN(RealDir aside, maps.enter({kReliefAside}, RealDir::Missing::fail));
    std::string name = "removed";
    for (int i = 1; aside.has(name); ++i) {
        if (i > 1000)
            return fail(os_error_text(EEXIST));
        name = "removed-" + std::to_string(i);
    }
    return maps.move_no_replace(kRelief, aside, name);
}

// What is left to remove in the maps folder, once a whole set left only aside is put back and
// installed tiles without their test tile (a removal cut before their rename aside) are put aside:
// beside whole installed tiles, what a cut install left; otherwise only a set aside without its test
// tile (the rest of a cut removal), since a whole set aside may be the only one left. Called with the
// swap mutex held.
std::vector<std::string> relief_leftover_names(const RealDir& maps) {
    put_aside_tiles_back(maps);
    // Installed tiles that lost their test tile are the rest of a removal cut before it renamed them
    // aside: the rename is done now, so that they are removed with the set aside.
    if (set_lacks_test_tile(maps, kRelief) && !set_whole(maps, kReliefAside))
        (void)put_relief_aside(maps);
    std::vector<std::string> names;
    if (relief_whole(maps)) {
        for (const char* name : {kReliefAside, kReliefNew, kReliefPart})
            if (maps.has(name))
                names.emplace_back(name);
    } else if (maps.has(kReliefAside) && !set_whole(maps, kReliefAside)) {
        names.emplace_back(kReliefAside);
    }
    return names;
}

// Rounds of a removal: what was made removable while it ran (a removal of the installed tiles asked
// meanwhile) is taken in the next round.
constexpr int kRemovalRounds = 3;

} // namespace

std::optional<ReliefLeftovers> claim_relief_leftovers() {
    std::lock_guard lock(relief_swap_mutex());
    if (relief_installing().load() || relief_tidying().load())
        return std::nullopt;
    auto maps = open_maps();
    if (!maps)
        return std::nullopt;
    std::vector<std::string> names = relief_leftover_names(*maps);
    if (names.empty())
        return std::nullopt;
    relief_tidying().store(true);
    return ReliefLeftovers(std::move(names));
}

std::uint64_t remove_relief_leftovers(ReliefLeftovers leftovers) {
    auto maps = open_maps();
    if (!maps)
        return 0;
    std::uint64_t removed = 0;
    std::vector<std::string> names = leftovers.names();
    // What each name's last removal left: what could be removed went, the rest is logged once.
    std::map<std::string, TreeRemoval> last;
    for (int round = 0; round < kRemovalRounds && !names.empty(); ++round) {
        for (const std::string& name : names) {
            // A set's test tile goes first: a removal cut short never leaves a set aside that would
            // come back as whole tiles in place of a missing `relief`.
            TreeRemoval removal = remove_set(*maps, name);
            if (removal.removed > 0)
                ++removed;
            last[name] = std::move(removal);
        }
        // The claim still holds: no install began meanwhile, and what is there now is left over too.
        std::lock_guard lock(relief_swap_mutex());
        names = relief_leftover_names(*maps);
    }
    for (const auto& [name, removal] : last)
        log_left(*maps, removal);
    return removed;
}

Result<std::optional<ReliefLeftovers>> claim_relief_removal() {
    std::lock_guard lock(relief_swap_mutex());
    auto maps = open_maps();
    if (!maps) {
        std::error_code ec;
        if (fs::symlink_status(maps_dir(), ec).type() == fs::file_type::not_found)
            return std::nullopt;
        return fail(maps.error().message);
    }
    const bool installed = maps->has(kRelief);
    if (installed) {
        // A file or a link in the folder's place is not deleted as if it were the tiles.
        auto info = maps->info(kRelief);
        if (!info || !info->directory || info->link)
            return fail(os_error_text(ENOTDIR));
    }
    // The set aside first, then the installed one, each losing its test tile before anything else:
    // from here on no set reads as whole, whenever the removal is cut, and none is put back.
    if (maps->has(kReliefAside))
        RETURN_IF_ERROR(remove_test_tile(*maps, kReliefAside));
    if (installed) {
        RETURN_IF_ERROR(remove_test_tile(*maps, kRelief));
        // Under the name of the set aside, which the next start removes as the rest of a cut removal
        // (a start also finishes this step when the program ended just before it).
        RETURN_IF_ERROR(put_relief_aside(*maps));
    }
    if (!maps->has(kReliefAside))
        return std::nullopt;
    // An install at work removes the set aside at its end, and a tidy at work takes it in its next
    // round; otherwise the removal holds it now.
    if (relief_installing().load() || relief_tidying().load())
        return std::nullopt;
    relief_tidying().store(true);
    return ReliefLeftovers({kReliefAside});
}

std::uint64_t tidy_relief_leftovers() {
    auto leftovers = claim_relief_leftovers();
    if (!leftovers)
        return 0;
    return remove_relief_leftovers(std::move(*leftovers));
}

std::optional<fs::path> installed_relief() {
    (void)tidy_relief_leftovers();
    return relief_in_place();
}

std::optional<fs::path> relief_in_place() {
    // Through the maps folder held open and never following a link: a link in place of `relief` (or
    // of a folder on the way to the test tile) is no installed relief, and what it leads to is never
    // answered.
    auto maps = open_maps();
    if (!maps || !relief_whole(*maps))
        return std::nullopt;
    return maps->path() / kRelief;
}

Result<void> remove_relief() {
    ASSIGN_OR_RETURN(std::optional<ReliefLeftovers> removal, claim_relief_removal());
    if (removal)
        (void)remove_relief_leftovers(std::move(*removal));
    return {};
}

} // namespace velmora
