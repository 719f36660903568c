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

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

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

} // namespace velmora
