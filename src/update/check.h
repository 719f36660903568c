// The version check: what the download manifest offers for Linux against the running program.
//
// A copy of the program is installed when its real path is exactly
// $XDG_DATA_HOME/Velmora2/app/velmora; every other copy is portable and never replaces itself.
#pragma once

#include "core/fs.h"
#include "core/json.h"
#include "core/result.h"
#include "media/manifest.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The manifest entry that describes the Linux build.
inline constexpr const char* kLinuxEntry = "linux";

// What the update check and the installation need to know of the running program. Tests fill it
// by hand; current_update_setup() gives the real one.
struct UpdateSetup {
    std::string running_version;
    // The real path of the running program (nullopt when it cannot be found).
    std::optional<std::filesystem::path> program;
    // The user's local data folder ($XDG_DATA_HOME), nullopt when it cannot be determined.
    std::optional<std::filesystem::path> local_data;
    // The Ed25519 public key (64 hex digits); empty when the build has none.
    std::string public_key;
    // How long the new program may take to answer its self-check.
    std::chrono::milliseconds self_check_limit{60'000};
    // The exchange of two folders in one rename; tests stand in for a file system without it.
    std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> exchange =
        exchange_entries;
};

// The running program's version ("2.3.2"). A test build started with VELMORA_TEST_VERSION_FILE=NAME
// reads it from the file NAME beside the program when that file exists (first line).
std::string program_version();

// The setup of this process: program_version(), /proc/self/exe, $XDG_DATA_HOME and the public key.
UpdateSetup current_update_setup();

// The folder that holds an installed copy: <local data>/Velmora2.
std::optional<std::filesystem::path> install_root(const UpdateSetup& setup);

// True when the running program is exactly <install root>/app/velmora (the data folder's real path).
bool is_installed_copy(const UpdateSetup& setup);

// True when the running program is <install root>/app.prev/velmora: the copy an update replaced,
// still running because the new program could not be started. The update is installed; a restart
// runs it.
bool is_replaced_copy(const UpdateSetup& setup);

// One unsigned integer per dot-separated part: the leading ASCII digits of each part (0 when there
// are none or the value does not fit in 64 bits).
std::vector<std::uint64_t> version_segments(std::string_view version);

// True when `offered` is greater than `running` segment by segment (a longer list wins a tie).
bool version_newer(std::string_view offered, std::string_view running);

// The product web site's root address ("https://host/") and the prefix every update address must
// begin with (the root followed by "downloads/").
std::string site_root();
std::string download_prefix();

// The published version of the entry: its `version` member when the entry is a non-empty object
// that has one (the empty text when that member is not a string), else the top-level `version`.
std::string published_version(const DownloadManifest& manifest);

// The entry's `sizeBytes` when it is a JSON integer from 0 to 2^64-1; nullopt otherwise (missing,
// a fraction or exponent form, negative, another type).
std::optional<std::uint64_t> published_size(const DownloadManifest& manifest);

// What the installation needs of an offer that passed every check.
struct UpdateOffer {
    std::string version;
    std::string url;
    std::string file_name; // the address's last part
    std::string sha256;    // 64 hex digits, lower case
    std::uint64_t size = 0;
};

// The one reader of the manifest's `linux` entry, for the check and the installation alike. In this
// order: the entry is there ("No version published for this system."), its address begins with the
// download prefix, its `sha256` is 64 hex digits, its size is published (published_size), its version
// is newer than the running one, this copy is installed (the copy an update replaced is told apart),
// the `ed25519` signature over version and checksum matches this build's key, and the address's last
// part is a plain file name. Errors in the interface language. Pure: no request.
Result<UpdateOffer> read_update_offer(const DownloadManifest& manifest, const UpdateSetup& setup);

// True when read_update_offer accepts the offer: the installation refuses nothing it can see
// before the download.
bool installable(const DownloadManifest& manifest, const UpdateSetup& setup);

// The answer of check_update for the manifest: {available, installable, portable, released, sizeMb,
// url, version} with the keys in byte order. `url` is the entry's address only when it lies under the
// site root, else the site root. Pure: no request.
json update_info(const DownloadManifest& manifest, const UpdateSetup& setup);

// The whole check: the development answer {available:false, dev:true} for a version that begins with
// "0." (no request); for the copy an update replaced, {available:false, restart:true} (no request:
// the update is installed and waits for a restart); else fetch_manifest and update_info. Errors:
// "Could not check for updates: " and the text of fetch_manifest. Blocks.
Result<std::string> check_update_fetch(const UpdateSetup& setup);

} // namespace velmora
