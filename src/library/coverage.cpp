#include "library/coverage.h"

#include "core/fs.h"
#include "core/json.h"
#include "core/lang.h"
#include "core/utf8.h"
#include "media/kinds.h"
#include "media/walk.h"
#include "settings/folders.h"
#include "settings/properties.h"

#include <fmt/format.h>
#include <optional>
#include <string>

namespace velmora {

namespace {

constexpr std::string_view kMarksFile = "coverage-marks.properties";
constexpr std::string_view kMarksComment = "#Marques de couverture Velmora\n";

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c = 0;
        std::size_t len = decode_utf8_char(s, begin, c);
        if (len == 0 || !is_white_space(c))
            break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        char32_t c = 0;
        if (decode_utf8_char(s, start, c) != end - start || !is_white_space(c))
            break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

// Whether the text, lower-cased by the Unicode rules, equals `ascii_lower` (lower-case ASCII letters).
// Among the characters outside ASCII only the Kelvin sign lower-cases to an ASCII letter ("k").
bool unicode_lower_equals(std::string_view text, std::string_view ascii_lower) {
    std::size_t i = 0, k = 0;
    while (i < text.size()) {
        char32_t c = 0;
        std::size_t len = decode_utf8_char(text, i, c);
        if (len == 0)
            return false;
        i += len;
        if (c >= U'A' && c <= U'Z')
            c = c - U'A' + U'a';
        else if (c == 0x212A)
            c = U'k';
        if (k >= ascii_lower.size() || c != static_cast<char32_t>(ascii_lower[k]))
            return false;
        ++k;
    }
    return k == ascii_lower.size();
}

bool has_char_beyond_bmp(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t len = decode_utf8_char(text, i, c);
        if (len == 0)
            return false;
        if (c > 0xFFFF)
            return true;
        i += len;
    }
    return false;
}

enum class MarksFile { missing, read, bad };

struct LoadedMarks {
    MarksFile state = MarksFile::missing;
    CoverageMarks marks;
    // A failure that says nothing of the file (the system's text): it stays as it is, not rewritten.
    std::optional<std::string> error;
};

LoadedMarks load_marks(const fs::path& path) {
    const OwnFileText file = read_own_file(path, kCoverageMarksMaxBytes);
    if (file.error)
        return {MarksFile::missing, {}, file.error};
    if (!file.text)
        return {file.damaged ? MarksFile::bad : MarksFile::missing, {}, std::nullopt};
    auto parsed = parse_properties_cp1252(*file.text, Surrogates::refuse);
    if (!parsed)
        return {MarksFile::bad, {}, std::nullopt};
    return {MarksFile::read, keep_valid_marks(*parsed), std::nullopt};
}

} // namespace

fs::path coverage_marks_path() {
    return data_dir() / kMarksFile;
}

CoverageMarks keep_valid_marks(const std::map<std::string, std::string>& raw) {
    CoverageMarks marks;
    for (const auto& [key, value] : raw) {
        std::string mark = trim_white_space(value);
        if (unicode_lower_equals(mark, "complete"))
            marks[trim_white_space(key)] = "complete";
        else if (unicode_lower_equals(mark, "nothing"))
            marks[trim_white_space(key)] = "nothing";
    }
    return marks;
}

namespace {

// What a read of the marks says when a passing failure kept the file from being read: what failed,
// then the system's text.
Error marks_unread(const std::string& error) {
    return Error{msgf("Impossible de lire les marques du calendrier : {}",
                      "Could not read the calendar marks: {}", error)};
}

} // namespace

Result<CoverageMarks> read_coverage_marks() {
    LoadedMarks loaded = load_marks(coverage_marks_path());
    if (loaded.error)
        return tl::unexpected(marks_unread(*loaded.error));
    return std::move(loaded.marks);
}

std::string coverage_marks_text(const CoverageMarks& marks) {
    std::string text(kMarksComment);
    for (const auto& [month, mark] : marks) {
        text += escape_properties_cp1252(month);
        text += '=';
        text += escape_properties_cp1252(mark);
        text += '\n';
    }
    return text;
}

namespace {

// The marks' text, refused when the file could not hold it (read back within its bound).
Result<std::string> bounded_marks_text(const CoverageMarks& marks) {
    std::string text = coverage_marks_text(marks);
    RETURN_IF_ERROR(check_write_size(coverage_marks_path(), text.size(), kCoverageMarksMaxBytes));
    return text;
}

Result<void> write_marks_text(const std::string& text) {
    RETURN_IF_ERROR(ensure_data_dir());
    return write_file_atomic(coverage_marks_path(), text, 0600);
}

} // namespace

Result<void> write_coverage_marks(const CoverageMarks& marks) {
    ASSIGN_OR_RETURN(const std::string text, bounded_marks_text(marks));
    return write_marks_text(text);
}

std::string marks_to_json(const CoverageMarks& marks) {
    std::string out = "{";
    bool first = true;
    for (const auto& [month, mark] : marks) {
        if (!first)
            out += ',';
        first = false;
        out += json_string(month);
        out += ':';
        out += json_string(mark);
    }
    out += '}';
    return out;
}

Result<std::string> coverage_set_mark(std::string_view month, std::string_view mark) {
    const bool set = mark == "complete" || mark == "nothing";
    if (!set && !mark.empty())
        return tl::unexpected(Error{msg("marque inconnue", "unknown mark")});
    // The file's escapes name characters up to U+FFFF only; such a month could not be read back.
    if (set && has_char_beyond_bmp(month))
        return tl::unexpected(Error{msg("mois illisible", "unreadable month")});

    const fs::path path = coverage_marks_path();
    LoadedMarks loaded = load_marks(path);
    if (loaded.error)
        return tl::unexpected(marks_unread(*loaded.error));
    CoverageMarks marks = std::move(loaded.marks);
    if (set)
        marks[std::string(month)] = std::string(mark);
    else
        marks.erase(std::string(month));
    // A change the file could not hold is refused before anything moves.
    ASSIGN_OR_RETURN(const std::string text, bounded_marks_text(marks));
    if (loaded.state == MarksFile::bad) {
        // Never overwrite marks we could not read: the user may want them back.
        auto moved = move_aside_bad(path);
        if (!moved)
            return tl::unexpected(moved.error());
    }
    RETURN_IF_ERROR(write_marks_text(text));
    return marks_to_json(marks);
}

Result<CoverageResult> scan_coverage(const fs::path& root) {
    CoverageResult result;
    ASSIGN_OR_RETURN(result.marks, read_coverage_marks());

    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        result.folderMissing = !root.empty();
        return result;
    }
    // The month key and the kinds read ASCII digits, separators and extensions: the raw texts answer
    // as their UTF-8 forms would. Only the first folder's name is compared as text.
    walk_library_files(root, [&](const TreeFile& file) {
        const std::string month = month_key(file.rel);
        if (!month.empty()) {
            MonthCounts& counts = result.months[month];
            if (is_video(file.name))
                ++counts.videos;
            else
                ++counts.photos;
            counts.bytes += file.size;
        } else if (unicode_lower_equals(lossy_utf8(file.rel.substr(0, file.rel.find('/'))), "unknown")) {
            ++result.unknownCount;
            result.unknownBytes += file.size;
        }
    });
    return result;
}

std::string coverage_to_json(const CoverageResult& result) {
    std::string out = "{\"months\":{";
    bool first = true;
    for (const auto& [month, counts] : result.months) {
        if (!first)
            out += ',';
        first = false;
        out += fmt::format("{}:{{\"photos\":{},\"videos\":{},\"bytes\":{}}}", json_string(month),
                           counts.photos, counts.videos, counts.bytes);
    }
    out += fmt::format("}},\"unknownCount\":{},\"unknownBytes\":{},\"marks\":{},\"folderMissing\":{}}}",
                       result.unknownCount, result.unknownBytes, marks_to_json(result.marks),
                       result.folderMissing ? "true" : "false");
    return out;
}

} // namespace velmora
