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
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora {

namespace {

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

// A coordinate: its shortest text, or null when it is not finite (never read from a file: the JSON
// layer refuses a number beyond a double).
void append_coordinate(std::string& out, double v) {
    if (std::isfinite(v))
        append_double(out, v);
    else
        out += "null";
}

void append_point(std::string& out, double lat, double lon, std::string_view m, std::string_view p) {
    out += "{\"lat\":";
    append_coordinate(out, lat);
    out += ",\"lon\":";
    append_coordinate(out, lon);
    out += ",\"m\":";
    append_json_string(out, m);
    out += ",\"p\":";
    append_json_string(out, p);
    out += '}';
}

// What follows the points: the root, the count, the time and the stop, keys in order.
void append_result_end(std::string& out, std::string_view root, std::uint64_t scanned,
                       std::string_view scanned_at, bool stopped) {
    out += "],\"root\":";
    append_json_string(out, root);
    out += ",\"scanned\":";
    out += std::to_string(scanned);
    out += ",\"scannedAt\":";
    append_json_string(out, scanned_at);
    if (stopped)
        out += ",\"stopped\":true";
    out += '}';
}

// geo-cache.json as read back: the points as compact records whose texts sit end to end in one
// block, so that a point costs its texts and 32 bytes.
struct GeoCacheRecords {
    struct Point {
        double lat = 0;
        double lon = 0;
        std::uint64_t text_at = 0; // m, then p, in `texts`
        std::uint32_t m_size = 0;
        std::uint32_t p_size = 0;
    };
    std::vector<Point> points;
    std::string texts;
    std::string root;
    std::string scanned_at;
    std::uint64_t scanned = 0;
    bool stopped = false;

    std::string_view m(const Point& point) const {
        return std::string_view(texts).substr(point.text_at, point.m_size);
    }
    std::string_view p(const Point& point) const {
        return std::string_view(texts).substr(point.text_at + point.m_size, point.p_size);
    }
};

// The events of the scan's form into GeoCacheRecords: one object with "points" (an array of objects
// with "lat" and "lon" numbers and "m" and "p" texts), "root" and "scannedAt" texts, "scanned" a
// count and, optionally, "stopped" a flag; every member once, nothing else. Anything else stops the
// parse: the file does not hold a scan.
class GeoCacheReader final : public JsonEvents {
  public:
    explicit GeoCacheReader(GeoCacheRecords& out) : m_out(out) {}

    // Whether the value read was a whole scan.
    bool whole() const { return m_state == State::done; }

    bool null() override { return false; }
    bool boolean(bool value) override {
        if (m_state != State::top || m_field != Field::stopped)
            return false;
        m_out.stopped = value;
        return true;
    }
    bool negative_integer(std::int64_t value) override { return coordinate(static_cast<double>(value)); }
    bool unsigned_integer(std::uint64_t value) override {
        if (m_state == State::top && m_field == Field::scanned) {
            m_out.scanned = value;
            return true;
        }
        return coordinate(static_cast<double>(value));
    }
    bool number(double value) override { return coordinate(value); }
    bool string(std::string& value) override {
        if (m_state == State::top && (m_field == Field::root || m_field == Field::scanned_at)) {
            (m_field == Field::root ? m_out.root : m_out.scanned_at) = std::move(value);
            return true;
        }
        if (m_state != State::point || (m_field != Field::m && m_field != Field::p) ||
            value.size() > std::numeric_limits<std::uint32_t>::max())
            return false;
        // Copied, not moved: the parser's buffer and this one keep their room from point to point.
        (m_field == Field::m ? m_m : m_p).assign(value);
        return true;
    }
    bool key(std::string& name) override {
        static constexpr std::pair<std::string_view, Field> kTop[] = {{"points", Field::points},
                                                                      {"root", Field::root},
                                                                      {"scanned", Field::scanned},
                                                                      {"scannedAt", Field::scanned_at},
                                                                      {"stopped", Field::stopped}};
        static constexpr std::pair<std::string_view, Field> kPoint[] = {
            {"lat", Field::lat}, {"lon", Field::lon}, {"m", Field::m}, {"p", Field::p}};
        const auto find = [&](const auto& table, unsigned& seen) {
            for (const auto& [text, field] : table) {
                // Compared by size and first letter before the bytes: every point has four keys.
                if (name.size() != text.size() || name[0] != text[0] ||
                    name.compare(1, name.npos, text.substr(1)) != 0)
                    continue;
                const unsigned bit = 1u << static_cast<unsigned>(field);
                if (seen & bit)
                    return false; // a member given twice
                seen |= bit;
                m_field = field;
                return true;
            }
            return false;
        };
        if (m_state == State::top)
            return find(kTop, m_top_seen);
        if (m_state == State::point)
            return find(kPoint, m_point_seen);
        return false;
    }
    bool start_object() override {
        if (m_state == State::start) {
            m_state = State::top;
            return true;
        }
        if (m_state == State::points) {
            m_state = State::point;
            m_point_seen = 0;
            return true;
        }
        return false;
    }
    bool end_object() override {
        if (m_state == State::point) {
            if (m_point_seen != kAllPoint)
                return false;
            GeoCacheRecords::Point point{m_lat, m_lon, m_out.texts.size(),
                                         static_cast<std::uint32_t>(m_m.size()),
                                         static_cast<std::uint32_t>(m_p.size())};
            m_out.texts += m_m;
            m_out.texts += m_p;
            m_out.points.push_back(point);
            m_state = State::points;
            return true;
        }
        if (m_state == State::top && (m_top_seen & kNeededTop) == kNeededTop) {
            m_state = State::done;
            return true;
        }
        return false;
    }
    bool start_array() override {
        if (m_state != State::top || m_field != Field::points)
            return false;
        m_state = State::points;
        return true;
    }
    bool end_array() override {
        if (m_state != State::points)
            return false;
        m_state = State::top;
        return true;
    }

  private:
    enum class State { start, top, points, point, done };
    enum class Field : unsigned { points, root, scanned, scanned_at, stopped, lat, lon, m, p };
    // The bits of the members met (1 << Field): those a scan always has, and those of a point.
    static constexpr unsigned kNeededTop = 0b1111;
    static constexpr unsigned kAllPoint = 0b1'1110'0000;

    bool coordinate(double value) {
        if (m_state != State::point || (m_field != Field::lat && m_field != Field::lon))
            return false;
        (m_field == Field::lat ? m_lat : m_lon) = value;
        return true;
    }

    GeoCacheRecords& m_out;
    State m_state = State::start;
    Field m_field = Field::points;
    unsigned m_top_seen = 0;
    unsigned m_point_seen = 0;
    double m_lat = 0;
    double m_lon = 0;
    std::string m_m;
    std::string m_p;
};

// The file's records; nothing when it is missing, and then `damaged` says whether something stands at
// its name that does not read as a scan (past the bound, not JSON, another value, a FIFO ...). A
// failure that says nothing of the file (too many open files, an I/O error) is the error "Impossible
// de lire les lieux enregistrés : " / "Could not read the saved locations: " and the system's text,
// never damaged.
Result<std::optional<GeoCacheRecords>> read_geo_records(const std::filesystem::path& file,
                                                        bool* damaged = nullptr) {
    OwnFileReader reader = OwnFileReader::open(file, kGeoCacheMaxBytes);
    GeoCacheRecords records;
    bool whole = false;
    if (reader.is_open()) {
        // Room for the most the file can hold (the shortest point takes 34 bytes), asked for once: the
        // system gives only the pages used, and nothing is copied as the records grow.
        records.points.reserve(static_cast<std::size_t>(reader.info().size / 34));
        records.texts.reserve(static_cast<std::size_t>(reader.info().size));
        GeoCacheReader events(records);
        // Pieces from the file: only the records stay, never the text.
        const auto parsed =
            parse_events([&](char* buffer, std::size_t size) { return reader.read(buffer, size); }, events);
        whole = parsed && events.whole();
    }
    // A failure that says nothing of the file (too many open files, an I/O error) leaves it as it is.
    if (damaged)
        *damaged = !whole && !reader.error() && (reader.is_open() || reader.damaged());
    if (!whole && reader.error())
        return fail(msgf("Impossible de lire les lieux enregistrés : {}",
                         "Could not read the saved locations: {}", *reader.error()));
    if (!whole)
        return std::optional<GeoCacheRecords>();
    return std::optional<GeoCacheRecords>(std::move(records));
}

// Whether the key names a file in a folder below the backup: no empty, ".", ".." or NUL-holding
// component.
bool key_names_a_file(std::string_view key) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = key.find('/', start);
        const std::string_view part =
            key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// From this many points in one folder on, the folder is listed rather than each name asked.
constexpr std::size_t kListedFolderPoints = 16;

// Leaves out of the records the points whose "p" names no regular file below `root`; answers how many
// went, or nullopt when the root cannot be opened (nothing is left out then). The points are taken by
// folder, so that each folder is entered once and only one is held open at a time.
std::optional<std::uint64_t> drop_absent_points(GeoCacheRecords& cache, const std::filesystem::path& root) {
    if (!RealDir::open(root, {}, RealDir::Missing::fail))
        return std::nullopt;
    auto& points = cache.points;
    // Each point's folder (the key up to its last "/") beside its index, in the points' order, which
    // a scan gives folder by folder; sorted only when a folder comes back after another.
    std::vector<std::pair<std::string_view, std::uint32_t>> order;
    order.reserve(points.size());
    std::vector<bool> present(points.size(), false);
    bool grouped = true;
    std::unordered_set<std::string_view> finished;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::string_view p = cache.p(points[i]);
        if (!key_names_a_file(p))
            continue;
        const std::size_t slash = p.rfind('/');
        const std::string_view folder =
            slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
        if (grouped && !order.empty() && order.back().first != folder)
            grouped = finished.insert(order.back().first).second && !finished.contains(folder);
        order.emplace_back(folder, static_cast<std::uint32_t>(i));
    }
    if (!grouped)
        std::sort(order.begin(), order.end());
    const auto folder_of = [&](std::size_t at) { return order[at].first; };
    for (std::size_t at = 0; at < order.size();) {
        const std::string_view folder = folder_of(at);
        std::vector<std::string> parts;
        for (std::size_t start = 0; !folder.empty();) {
            const std::size_t slash = folder.find('/', start);
            parts.emplace_back(
                folder.substr(start, slash == std::string_view::npos ? folder.npos : slash - start));
            if (slash == std::string_view::npos)
                break;
            start = slash + 1;
        }
        const Result<RealDir> dir = RealDir::open(root, parts, RealDir::Missing::fail);
        std::size_t end = at;
        while (end < order.size() && folder_of(end) == folder)
            ++end;
        // Many points of one folder: its listing once, with the types it gives, costs less than a
        // metadata read for each.
        std::unordered_map<std::string_view, DirEntry::Type> listed;
        std::vector<DirEntry> entries;
        bool whole_listing = false;
        if (dir && end - at >= kListedFolderPoints)
            if (auto read = dir->entries()) {
                whole_listing = true;
                entries = std::move(*read);
                listed.reserve(entries.size());
                for (const DirEntry& entry : entries)
                    listed.emplace(entry.name, entry.type);
            }
        for (; at < end; ++at) {
            const std::uint32_t index = order[at].second;
            const std::string_view p = cache.p(points[index]);
            const std::string_view name = p.substr(folder.empty() ? 0 : folder.size() + 1);
            bool regular = false;
            const auto type = whole_listing ? listed.find(name) : listed.end();
            if (whole_listing && type == listed.end())
                regular = false;
            else if (type != listed.end() && type->second != DirEntry::Type::unknown)
                regular = type->second == DirEntry::Type::regular;
            else if (dir)
                if (const Result<FileInfo> info = dir->info(std::string(name)))
                    regular = info->regular && !info->link;
            present[index] = regular;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (present[i])
            points[kept++] = points[i];
    const std::uint64_t dropped = points.size() - kept;
    points.resize(kept);
    return dropped;
}

std::string records_text(const GeoCacheRecords& cache) {
    std::string out;
    // A point's members and numbers take at most some 80 bytes besides its texts.
    out.reserve(cache.texts.size() + cache.points.size() * 80 + cache.root.size() + cache.scanned_at.size() +
                128);
    out += "{\"points\":[";
    bool first = true;
    for (const GeoCacheRecords::Point& point : cache.points) {
        if (!first)
            out += ',';
        first = false;
        append_point(out, point.lat, point.lon, cache.m(point), cache.p(point));
    }
    append_result_end(out, cache.root, cache.scanned, cache.scanned_at, cache.stopped);
    return out;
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
        append_point(out, point.lat, point.lon, point.m, point.p);
    }
    append_result_end(out, result.root, result.scanned, result.scanned_at, result.stopped);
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
        const std::filesystem::path file = config_folder / kGeoCacheName;
        // Never a file its reader would refuse; one there that does not read is kept aside, not
        // replaced.
        Result<void> saved = check_write_size(file, text.size(), kGeoCacheMaxBytes);
        if (saved)
            saved = create_dirs(config_folder, 0700);
        if (saved) {
            bool damaged = false;
            (void)read_geo_records(file, &damaged);
            if (damaged)
                if (auto aside = move_aside_bad(file); !aside)
                    saved = tl::unexpected(aside.error());
        }
        if (saved)
            saved = write_file_atomic(file, text);
        if (!saved)
            job.log(msgf("Lieux non enregistrés : {}", "Locations not saved: {}", saved.error().message));
    }
    return text;
}

Result<std::string> geo_cached_text(const std::filesystem::path& config_folder) {
    ASSIGN_OR_RETURN(const auto cache, read_geo_records(config_folder / kGeoCacheName));
    return cache ? records_text(*cache) : "null";
}

Result<std::string> geo_cached_text(const std::filesystem::path& config_folder,
                                    const std::filesystem::path& root) {
    ASSIGN_OR_RETURN(auto cache, read_geo_records(config_folder / kGeoCacheName));
    if (!cache)
        return "null";
    if (const auto dropped = drop_absent_points(*cache, root))
        cache->scanned -= std::min(*dropped, cache->scanned);
    return records_text(*cache);
}

} // namespace velmora
