// The photo positions of the map: the "geo_scan" tool, its result and file, and the cached answer.
//
// The scan reads the GPS position of every photo of the backup on the run's arena (through the job
// gate: pause, stop, done), writes its result to geo-cache.json in the configuration folder unless
// it was stopped (replacing the file whole, so a reader never sees half of it) and answers the same
// text. The JSON form is compact, keys in ascending byte order, numbers in their shortest form that
// reads back as the same double, always with a fraction or an exponent:
//   {"points":[{"lat":48.85,"lon":2.35,"m":"2023-07","p":"2023/07/a.jpg"}],"root":"/b","scanned":3,
//    "scannedAt":"2026-05-01T10:00:00+02:00"}
// A stopped scan answers the photos it read as "scanned" and adds "stopped":true (after "scannedAt").
#pragma once

#include "core/job.h"
#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tbb/task_arena.h>
#include <vector>

namespace velmora {

// One located photo.
struct GeoPoint {
    double lat = 0;
    double lon = 0;
    std::string m; // "YYYY-MM" from the key when it looks dated, else empty
    std::string p; // the backup key
};

struct GeoScanResult {
    std::vector<GeoPoint> points; // in listing order
    std::uint64_t scanned = 0;    // photos read: all those listed, unless the scan was stopped
    std::string scanned_at;       // local RFC 3339 with offset
    std::string root;
    bool stopped = false; // written as "stopped":true only when set, so a whole scan's text is unchanged
};

inline constexpr std::string_view kGeoCacheName = "geo-cache.json";

// The most geo-cache.json holds: about 100 bytes a located photo (two coordinates, the month and a
// key of some 30 bytes), so 64 MiB hold some 650,000 located photos, a library of a million photos
// of which two thirds carry a position. The reader takes about a second for that much (a million
// points, some 100 MiB, would take about two). The scan never writes a larger result (the previous
// file stays, and the job's log says why); a larger file reads as damaged.
inline constexpr std::uint64_t kGeoCacheMaxBytes = std::uint64_t{64} << 20;

// True when the key has at least three "/"-separated parts, the first exactly four ASCII digits and
// the second exactly two ASCII digits (any value: 13 counts, unlike the month key).
bool looks_dated(std::string_view key);

// The point's month: the key's first seven characters with the slash made a hyphen when it looks
// dated ("2023/07/x/a.jpg" gives "2023-07"), else the empty text.
std::string geo_month(std::string_view key);

// The point of one photo, or nullopt when it has no usable position.
std::optional<GeoPoint> read_photo_location(const std::filesystem::path& photo,
                                            const std::filesystem::path& root);

// The compact JSON text of a result.
std::string geo_result_text(const GeoScanResult& result);

// Compact JSON text of any value in the same form: keys ascending, numbers as in the result.
std::string geo_json_text(const json& value);

// "geo_scan": opens the root to the asset scope (`allow_folder`, its refusal ignored), lists the
// photos, reads their positions, writes config_folder/geo-cache.json (creating the folder) when the
// scan was not stopped, and answers the result's text. A result past kGeoCacheMaxBytes is not written,
// and a file there that geo_cached_text would not read is set aside first (move_aside_bad); a failure
// is logged and changes nothing else.
// `read` reads one photo's point (read_photo_location; tests pass their own). The answer's "scanned"
// counts the photos read. The scan was stopped when the stop left a folder unlisted or a listed photo
// unread: then "stopped":true is added; a stop that comes once every photo was read changes nothing.
using PhotoLocationReader = std::function<std::optional<GeoPoint>(const std::filesystem::path& photo,
                                                                  const std::filesystem::path& root)>;
std::string run_geo_scan(tbb::task_arena& arena, const std::filesystem::path& root, JobState& job,
                         const std::filesystem::path& config_folder,
                         const std::function<void(const std::filesystem::path&)>& allow_folder,
                         const PhotoLocationReader& read = read_photo_location);

// The content of config_folder/geo-cache.json written again in the form above, or "null" when the
// file is missing, not a regular file, larger than kGeoCacheMaxBytes or not a scan's result in that
// form (an object with "points", "root", "scanned", "scannedAt" and maybe "stopped", each point with
// "lat", "lon", "m" and "p", every member once and nothing else). A failure that says nothing of the
// file (too many open files, an I/O error, a right refused) is an error, "Impossible de lire les lieux
// enregistrés : " / "Could not read the saved locations: " and the system's text, never "null": the
// file may well hold positions. The file is read piece by piece into compact records of the points,
// never held whole. Any thread.
Result<std::string> geo_cached_text(const std::filesystem::path& config_folder);

// The same answer checked against the backup folder `root`, for the map: a point whose key no longer
// names a regular file there (set aside by the duplicates tool, deleted, renamed since the scan) is
// left out, and `scanned`, when it is a count, loses as many. Each folder of the points is entered
// once from the root without following any link (RealDir) and each file is asked by its name inside
// it (one metadata read, a link not followed). A key with an empty, "." or ".." component names
// nothing. When the root itself cannot be opened the answer is the unchecked one. Any thread.
Result<std::string> geo_cached_text(const std::filesystem::path& config_folder,
                                    const std::filesystem::path& root);

} // namespace velmora
