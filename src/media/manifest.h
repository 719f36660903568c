// The download manifest version.json served under /downloads/ by the update host.
//
// It has no fixed schema: each reader looks up the members it needs and applies its own fallback.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using DownloadManifest = json;

// The members of one downloadable entry of the manifest (`windows`, `linux`, `ffmpeg`, `mapRelief`).
struct ManifestEntry {
    bool present = false; // the key names an object
    std::optional<std::string> version;
    std::optional<std::string> url;
    std::optional<std::string> sha256;
    // 0 when missing or not a non-negative whole number (0 disables the size check).
    std::uint64_t sizeBytes = 0;
    json sizeMb; // passed on unchanged (null when missing)
};

// Reads the entry under the key; a text member that is missing or not a string is nullopt.
ManifestEntry manifest_entry(const DownloadManifest& manifest, std::string_view key);

// The manifest's full address on the update host in force.
std::string manifest_url();

// The largest manifest read; a longer body is refused without being kept whole.
inline constexpr std::size_t kManifestMaxBytes = 1024 * 1024;

// GET of the manifest with "accept: application/json". Errors: the client's text; "HTTP {} on {}" for
// a status outside 2xx; "Answer too large (over {} bytes)" past kManifestMaxBytes (at once when the
// answer's length announces it); the JSON reader's text for a body that is not JSON. The callers say
// what failed before that text. Blocks; any thread.
Result<DownloadManifest> fetch_manifest();

} // namespace velmora
