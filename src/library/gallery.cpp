#include "library/gallery.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <tbb/parallel_for.h>

#include "core/fs.h"
#include "core/json.h"
#include "library/jpeg_header.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "media/walk.h"
#include "settings/folders.h"

namespace velmora {

namespace {

constexpr std::string_view kCacheName = "gallery-ratios.txt";

std::string_view trim(std::string_view text) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The usual decimal syntax (sign, digits, fraction, exponent, inf, infinity, nan), the whole text,
// to the nearest 32-bit value.
std::optional<float> parse_ratio(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-')
        body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-')
        return std::nullopt;
    std::string lower(body);
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool negative = text.front() == '-';
    if (lower == "inf" || lower == "infinity")
        return negative ? -INFINITY : INFINITY;
    if (lower == "nan")
        return NAN;
    // Digits, an optional fraction and an optional exponent; no hexadecimal form.
    if (lower.find_first_not_of("0123456789.e+-") != std::string::npos)
        return std::nullopt;
    float value = 0;
    const auto [end, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone out of range: the nearest float is 0 or infinity.
        const double wide = std::strtod(std::string(body).c_str(), nullptr);
        value = static_cast<float>(wide);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool key_less(const std::string& a, const std::string& b) {
    // char_traits<char>::compare is memcmp: unsigned bytes, and a prefix is the smaller.
    return a.compare(b) < 0;
}

} // namespace

void read_ratio_cache(const std::filesystem::path& file, RatioMap& map) {
    auto text = read_file(file);
    if (!text || !is_valid_utf8(*text))
        return;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t tab = line.rfind('\t');
        if (tab == std::string_view::npos)
            continue;
        const auto value = parse_ratio(trim(line.substr(tab + 1)));
        if (!value)
            continue;
        map.insert_or_assign(std::string(line.substr(0, tab)), *value);
    }
}

GalleryItemResult make_gallery_item(const std::filesystem::path& rel, const std::filesystem::path& root,
                                    const RatioMap& map) {
    GalleryItemResult result;
    const std::filesystem::path thumbnail = thumbnail_file(root, root / rel);
    const std::string key = path_text(thumbnail);
    GalleryItem& item = result.item;
    if (const auto found = map.find(key); found != map.end()) {
        item.r = found->second;
        item.t = true;
    } else if (const auto size = jpeg_size(thumbnail); size && size->height != 0) {
        double ratio = static_cast<double>(size->width) / static_cast<double>(size->height);
        ratio = std::clamp(ratio, 0.45, 2.6);
        item.r = static_cast<float>(ratio);
        item.t = true;
        result.record.emplace(key, item.r);
    }
    item.p = path_text(rel);
    std::replace(item.p.begin(), item.p.end(), '\\', '/');
    item.m = month_key(item.p);
    item.v = is_video(path_text(rel.filename()));
    return result;
}

void sort_gallery_items(std::vector<GalleryItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const GalleryItem& a, const GalleryItem& b) {
        if (a.m.empty() != b.m.empty())
            return !a.m.empty();
        if (a.m != b.m)
            return key_less(b.m, a.m);
        return key_less(b.p, a.p);
    });
}

std::string ratio_record(std::string_view key, float ratio) {
    char digits[64];
    const int n = std::snprintf(digits, sizeof digits, "%.4f", static_cast<double>(ratio));
    std::string out(key);
    out += '\t';
    out.append(digits, n > 0 ? static_cast<std::size_t>(n) : 0);
    out += '\n';
    return out;
}

Gallery build_gallery(const std::filesystem::path& root) {
    return build_gallery(root, config_dir(), data_dir());
}

Gallery build_gallery(const std::filesystem::path& root, const std::filesystem::path& config_folder,
                      const std::filesystem::path& data_folder) {
    RatioMap map;
    read_ratio_cache(data_folder / kCacheName, map);
    read_ratio_cache(config_folder / kCacheName, map);
    const std::vector<std::filesystem::path> files = list_library_files(root);
    std::vector<GalleryItemResult> results(files.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 64),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i)
                              results[i] = make_gallery_item(files[i], root, map);
                      });
    Gallery gallery;
    gallery.root = root.string();
    gallery.items.reserve(results.size());
    std::string records;
    for (GalleryItemResult& r : results) {
        if (r.record)
            records += ratio_record(r.record->first, r.record->second);
        gallery.items.push_back(std::move(r.item));
    }
    if (!records.empty()) {
        (void)create_dirs(config_folder);
        (void)append_record(config_folder / kCacheName, records);
    }
    sort_gallery_items(gallery.items);
    return gallery;
}

std::string float_json(float value) {
    if (!std::isfinite(value))
        return "null";
    char digits[64];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    std::string out(digits, ec == std::errc() ? end : digits);
    if (out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

std::string gallery_json(const Gallery& gallery) {
    std::string out = "{\"root\":";
    out += json_string(gallery.root);
    out += ",\"items\":[";
    bool first = true;
    for (const GalleryItem& item : gallery.items) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"p\":";
        out += json_string(item.p);
        out += ",\"m\":";
        out += json_string(item.m);
        out += ",\"r\":";
        out += float_json(item.r);
        out += item.v ? ",\"v\":true" : ",\"v\":false";
        out += item.t ? ",\"t\":true}" : ",\"t\":false}";
    }
    out += "]}";
    return out;
}

} // namespace velmora
