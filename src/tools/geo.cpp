#include "tools/geo.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/time.h"
#include "media/gps.h"
#include "media/kinds.h"
#include "media/walk.h"
#include "tools/job_pool.h"
#include "tools/maintenance.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace velmora {

namespace {

// geo-cache.json holds about 100 bytes per located photo, so a million located photos take about
// 100 MiB; a file beyond this is not read (the map shows no positions until the next whole scan
// replaces it).
constexpr std::uint64_t kMaxCacheBytes = std::uint64_t{128} << 20;

bool ascii_digits(std::string_view s) {
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Shortest text that reads back as the same double, with a fraction or an exponent: 45.0, 48.8566,
// 1e-7, 1e21. std::to_chars never follows the locale.
void append_double(std::string& out, double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
    const std::size_t e = text.find('e');
    if (e == std::string_view::npos) {
        out += text;
        if (text.find('.') == std::string_view::npos)
            out += ".0";
        return;
    }
    // to_chars writes the exponent as e+21 or e-07: the sign "+" and leading zeros go.
    out += text.substr(0, e + 1);
    std::size_t digits = e + 1;
    if (text[digits] == '-')
        out += text[digits++];
    else if (text[digits] == '+')
        ++digits;
    while (digits + 1 < text.size() && text[digits] == '0')
        ++digits;
    out += text.substr(digits);
}

void append_value(std::string& out, const json& value) {
    switch (value.type()) {
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            append_value(out, member);
        }
        out += '}';
        return;
    }
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            append_value(out, item);
        }
        out += ']';
        return;
    }
    case json::value_t::string:
        append_json_string(out, value.get_ref<const std::string&>());
        return;
    case json::value_t::number_float:
        // A number too large for a double was read as infinite: null, as nlohmann writes it.
        if (const double v = value.get<double>(); std::isfinite(v))
            append_double(out, v);
        else
            out += "null";
        return;
    default:
        // Integers, booleans and null: nlohmann's own forms.
        out += dump_compact(value);
        return;
    }
}

// The folder parts and the file name of a backup key, or nullopt when a component is empty, "." or
// "..": such a key names no file of the backup.
std::optional<std::pair<std::vector<std::string>, std::string>> key_parts(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = key.find('/', start);
        const std::string_view part =
            key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
            return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    std::string name = std::move(parts.back());
    parts.pop_back();
    return std::make_pair(std::move(parts), std::move(name));
}

// Leaves out of `points` the entries whose "p" names no regular file below `root`; answers how many
// went, or nullopt when the root cannot be opened (nothing is left out then). Points without a text
// "p" are not judged here.
std::optional<std::uint64_t> drop_absent_points(json& points, const std::filesystem::path& root) {
    if (!RealDir::open(root, {}, RealDir::Missing::fail))
        return std::nullopt;
    // The points by folder, so that each folder is entered once and only one is held open at a time.
    struct Entry {
        std::size_t index;
        std::string name;
    };
    std::map<std::vector<std::string>, std::vector<Entry>> by_folder;
    std::vector<bool> present(points.size(), true);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const json& point = points[i];
        if (!point.is_object())
            continue;
        const auto p = point.find("p");
        if (p == point.end() || !p->is_string())
            continue;
        auto parts = key_parts(p->get_ref<const std::string&>());
        if (!parts) {
            present[i] = false;
            continue;
        }
        by_folder[std::move(parts->first)].push_back({i, std::move(parts->second)});
    }
    for (const auto& [folder, entries] : by_folder) {
        const Result<RealDir> dir = RealDir::open(root, folder, RealDir::Missing::fail);
        for (const Entry& entry : entries) {
            bool regular = false;
            if (dir)
                if (const Result<FileInfo> info = dir->info(entry.name))
                    regular = info->regular && !info->link;
            present[entry.index] = regular;
        }
    }
    json kept = json::array();
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (present[i])
            kept.push_back(std::move(points[i]));
        else
            ++dropped;
    }
    points = std::move(kept);
    return dropped;
}

} // namespace

bool looks_dated(std::string_view key) {
    const std::size_t first = key.find('/');
    if (first == std::string_view::npos)
        return false;
    const std::size_t second = key.find('/', first + 1);
    if (second == std::string_view::npos)
        return false;
    const std::string_view year = key.substr(0, first);
    const std::string_view month = key.substr(first + 1, second - first - 1);
    return year.size() == 4 && ascii_digits(year) && month.size() == 2 && ascii_digits(month);
}

std::string geo_month(std::string_view key) {
    if (!looks_dated(key))
        return {};
    std::string month(key.substr(0, 7));
    month[4] = '-';
    return month;
}

std::optional<GeoPoint> read_photo_location(const std::filesystem::path& photo,
                                            const std::filesystem::path& root) {
    const auto position = photo_gps_position(photo);
    if (!position)
        return std::nullopt;
    GeoPoint point;
    point.lat = position->lat;
    point.lon = position->lon;
    point.p = relative_slash_path(photo, root);
    point.m = geo_month(point.p);
    return point;
}

std::string geo_result_text(const GeoScanResult& result) {
    std::string out = "{\"points\":[";
    bool first = true;
    for (const GeoPoint& point : result.points) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"lat\":";
        append_double(out, point.lat);
        out += ",\"lon\":";
        append_double(out, point.lon);
        out += ",\"m\":";
        append_json_string(out, point.m);
        out += ",\"p\":";
        append_json_string(out, point.p);
        out += '}';
    }
    out += "],\"root\":";
    append_json_string(out, result.root);
    out += ",\"scanned\":";
    out += std::to_string(result.scanned);
    out += ",\"scannedAt\":";
    append_json_string(out, result.scanned_at);
    if (result.stopped)
        out += ",\"stopped\":true";
    out += '}';
    return out;
}

std::string geo_json_text(const json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::string run_geo_scan(tbb::task_arena& arena, const std::filesystem::path& root, JobState& job,
                         const std::filesystem::path& config_folder,
                         const std::function<void(const std::filesystem::path&)>& allow_folder,
                         const PhotoLocationReader& read) {
    if (allow_folder)
        allow_folder(root);
    job.set_status(msg("Liste des photos…", "Listing photos…"));
    std::vector<std::filesystem::path> photos;
    bool listing_cut = false;
    for (auto& file : list_media_tree_gated(root, walk_gate(job, &listing_cut)))
        if (is_photo(path_text(file)))
            photos.push_back(std::move(file));
    job.total.store(photos.size());
    job.set_status(msg("Lecture des lieux…", "Reading locations…"));

    std::vector<std::optional<GeoPoint>> found(photos.size());
    std::atomic<std::uint64_t> read_count{0};
    for_each_job_item(arena, job, photos.size(), [&](std::size_t i) {
        found[i] = read(photos[i], root);
        read_count.fetch_add(1);
    });
    // The photos read decide, not the stop flag: a stop asked once the last photo was read left
    // nothing out, and the scan is whole. One decision serves the answer and the file alike.
    const bool stopped = listing_cut || read_count.load() < photos.size();

    GeoScanResult result;
    for (auto& point : found)
        if (point)
            result.points.push_back(std::move(*point));
    result.scanned = read_count.load();
    result.stopped = stopped;
    result.scanned_at = now_local_rfc3339();
    result.root = path_text(root);
    std::string text = geo_result_text(result);
    // A stopped scan keeps the previous file: it holds the last complete one.
    if (!stopped) {
        Result<void> saved = create_dirs(config_folder, 0700);
        if (saved)
            saved = write_file_atomic(config_folder / kGeoCacheName, text);
        if (!saved)
            job.log(msgf("Lieux non enregistrés : {}", "Locations not saved: {}", saved.error().message));
    }
    return text;
}

namespace {

std::optional<json> read_geo_cache(const std::filesystem::path& config_folder) {
    auto text = read_regular_file(config_folder / kGeoCacheName, kMaxCacheBytes);
    if (!text)
        return std::nullopt;
    auto value = parse_strict(*text);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

} // namespace

std::string geo_cached_text(const std::filesystem::path& config_folder) {
    const auto value = read_geo_cache(config_folder);
    return value ? geo_json_text(*value) : "null";
}

std::string geo_cached_text(const std::filesystem::path& config_folder, const std::filesystem::path& root) {
    auto value = read_geo_cache(config_folder);
    if (!value)
        return "null";
    if (value->is_object()) {
        const auto points = value->find("points");
        if (points != value->end() && points->is_array()) {
            const auto dropped = drop_absent_points(*points, root);
            const auto scanned = value->find("scanned");
            if (dropped && *dropped > 0 && scanned != value->end() && scanned->is_number_unsigned())
                *scanned = scanned->get<std::uint64_t>() - std::min(*dropped, scanned->get<std::uint64_t>());
        }
    }
    return geo_json_text(*value);
}

} // namespace velmora
