#include "tools/installs.h"

#include "core/endpoints.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/process.h"
#include "media/archive.h"
#include "media/download.h"
#include "media/http.h"
#include "media/manifest.h"
#include "media/thumbnails.h"
#include "settings/folders.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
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

void remove_tree_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool non_empty_object(const json& value) {
    return value.is_object() && !value.empty();
}

} // namespace

Result<json> ffmpeg_install(JobState& job) {
    ASSIGN_OR_RETURN(DownloadManifest manifest, fetch_manifest());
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
    const json version = object.contains("version") ? object["version"] : json(nullptr);

    const fs::path folder = data_dir() / "tools";
    RETURN_IF_ERROR(create_dirs(folder));
    const fs::path part = folder / "ffmpeg.part";
    const fs::path program = folder / "ffmpeg";
    // A part file left by an earlier run may carry the executable mode: start from a new file.
    remove_quietly(part);
    auto downloaded = download_verified(job, *entry.url, part, entry.sizeBytes, sha256,
                                        msg("Téléchargement de FFmpeg…", "Downloading FFmpeg…"));
    if (!downloaded) {
        remove_quietly(part);
        return fail(downloaded.error().message);
    }
    // Executable only now that size and checksum passed; it must answer before it replaces anything.
    std::error_code ec;
    fs::permissions(part, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) {
        remove_quietly(part);
        return fail(os_error_text(ec));
    }
    auto answer = run_program({part.string(), "-version"}, kVersionLimit, &job.stop);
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
    reset_ffmpeg_cache();
    if (auto found = find_ffmpeg(); !found || fs::path(*found) != program) {
        remove_quietly(program);
        reset_ffmpeg_cache();
        return fail(msg("FFmpeg installé mais introuvable", "FFmpeg installed but not found"));
    }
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
    return out.close();
}

fs::path maps_dir() {
    return data_dir() / "maps";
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
    ASSIGN_OR_RETURN(DownloadManifest manifest, fetch_manifest());
    constexpr const char* key = "mapRelief";
    if (!non_empty_object(manifest) || !manifest.contains(key))
        return fail(msg("Fond de carte en relief pas encore publié", "Relief map not published yet"));
    const ManifestEntry entry = manifest_entry(manifest, key);
    if (!entry.url || entry.url->empty())
        return fail(msg("URL du fond de carte absente", "Map URL missing"));
    ASSIGN_OR_RETURN(std::string sha256, checked_sha256(*entry.url, entry));

    const fs::path maps = maps_dir();
    RETURN_IF_ERROR(create_dirs(maps));
    const fs::path part = maps / "relief.zip.part";
    const fs::path fresh = maps / "relief.new";
    const fs::path installed = maps / "relief";
    const fs::path aside = maps / "relief.old";
    // A run that ended between the two renames below left the tiles aside: put them back.
    std::error_code ec;
    if (exists_quietly(aside)) {
        if (!exists_quietly(installed))
            fs::rename(aside, installed, ec);
        remove_tree_quietly(aside);
    }

    auto downloaded =
        download_verified(job, *entry.url, part, entry.sizeBytes, sha256,
                          msg("Téléchargement du fond de carte…", "Downloading the relief map…"));
    if (!downloaded) {
        remove_quietly(part);
        return fail(downloaded.error().message);
    }
    remove_tree_quietly(fresh);
    auto unpacked = extract_relief_archive(part, job, fresh, limits);
    remove_quietly(part);
    if (!unpacked) {
        remove_tree_quietly(fresh);
        return fail(unpacked.error().message);
    }
    if (!fs::exists(fresh / "0" / "0" / "0.jpg", ec)) {
        remove_tree_quietly(fresh);
        return fail(msg("Archive du fond de carte incomplète", "Relief map archive incomplete"));
    }
    // The installed tiles go aside first and are deleted only once the new ones are in place.
    const bool had = exists_quietly(installed);
    if (had) {
        fs::rename(installed, aside, ec);
        if (ec) {
            remove_tree_quietly(fresh);
            return fail(os_error_text(ec));
        }
    }
    fs::rename(fresh, installed, ec);
    if (ec) {
        const std::string text = os_error_text(ec);
        if (had) {
            std::error_code back;
            fs::rename(aside, installed, back);
        }
        remove_tree_quietly(fresh);
        return fail(text);
    }
    remove_tree_quietly(aside);
    json result = json::object();
    result["path"] = installed.string();
    return result;
}

std::optional<fs::path> installed_relief() {
    const fs::path installed = maps_dir() / "relief";
    std::error_code ec;
    if (!fs::exists(installed / "0" / "0" / "0.jpg", ec))
        return std::nullopt;
    return installed;
}

Result<void> remove_relief() {
    const fs::path installed = maps_dir() / "relief";
    std::error_code ec;
    const auto status = fs::symlink_status(installed, ec);
    if (!fs::exists(status))
        return {};
    if (!fs::is_directory(status))
        return fail(os_error_text(ENOTDIR));
    fs::remove_all(installed, ec);
    if (ec)
        return fail(os_error_text(ec));
    return {};
}

} // namespace velmora
