/*
 * Builds a date index from Takeout JSON sidecars and uses it to plan which photos and videos to
 * import, with a capture date for each. classify_sources sorts the requested paths into zip
 * archives and plain folders. index_sidecars then reads every sidecar in them into a SidecarIndex,
 * keyed by folder and by file name, stem and title. It also notes the media names each folder
 * holds, and file_titles must run after all sidecars are read. plan_zip_items and
 * plan_folder_items list the media entries and date each one through resolve_date: first by
 * sidecar name, then by a long-key prefix, then by stem, and last by a date written in the file
 * name.
 */
#include "takeout/scanner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include <re2/re2.h>

#include "core/format.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/local_time.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/time.h"
#include "core/tree_walk.h"
#include "media/kinds.h"

namespace velmora {

namespace {

// A Takeout counter at the end of a sidecar key: the greedy first group keeps "a(1)" of "a(1)(2)".
const RE2& numbered_copy_re() {
    // Example: "IMG_1.jpg.supplemental-metadata(1)" gives group 1
    // "IMG_1.jpg.supplemental-metadata" and group 2 "1"; \p{Nd} also accepts non-ASCII decimal
    // digits.
    static const RE2 re(R"(^(.*)\((\p{Nd}+)\)$)");
    return re;
}

bool ends_with_json(std::string_view name) {
    // Only the last five bytes are lower-cased, so "a.JSON" matches and a name shorter than
    // ".json" never does.
    return name.size() >= 5 && lower_ascii(name.substr(name.size() - 5)) == ".json";
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The latest capture instant a sidecar may give: 9999-12-31T23:59:59Z. A later one is no date
// from the sidecar (the backup's year folders and the date texts have four digits).
std::int64_t max_instant() {
    // Computed once, on first use; days_from_civil counts days from the Unix epoch, so this is the
    // last second of that day in UTC seconds.
    static const std::int64_t value = days_from_civil(9999, 12, 31) * 86400 + 86399;
    return value;
}

// Accepts one optional sign followed by ASCII digits only, so "12a", "+", " 5" and "" give
// nullopt; spaces must be trimmed by the caller.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit))
        return std::nullopt;
    // The magnitude is parsed unsigned so that the most negative int64 can be reached; from_chars
    // fails with an error when the digits overflow 64 bits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative && magnitude > max)
        return std::nullopt;
    // A negative value may reach max + 1: "-9223372036854775808" is accepted, while the same
    // digits without a sign are refused.
    if (negative && magnitude > max + 1)
        return std::nullopt;
    // max + 1 cannot be negated as a signed value, so that one case returns the minimum directly.
    if (negative)
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// Files a key: absent keys are added; a name key replaces a title key; nothing else replaces.
void file_key(TextKeyMap<SidecarDate>& map, std::string key, SidecarDate date) {
    // try_emplace leaves the map untouched when the key exists, so a first name key wins over
    // later name keys, and title keys never displace anything.
    auto [it, inserted] = map.try_emplace(std::move(key), date);
    if (!inserted && date.fromName && !it->second.fromName)
        it->second = date;
}

// A sidecar key of this many characters or more also dates the names it is a prefix of (Takeout
// shortens long names).
constexpr std::size_t kPrefixKeyChars = 20;

// Files a byName key, and notes its length when it is long enough for the prefix lookup.
void file_name_key(SidecarFolder& folder, std::string key, SidecarDate date) {
    const std::size_t bytes = key.size();
    // Length is counted in characters for the threshold, but the stored length is in bytes,
    // because lookups later cut the media name by bytes.
    const bool long_enough = scalar_count(key) >= kPrefixKeyChars;
    file_key(folder.byName, std::move(key), date);
    if (!long_enough)
        return;
    auto& lengths = folder.prefixLengths;
    // prefixLengths stays sorted longest first with no repeats: with {30, 22}, a length of 25
    // lands before 22 to give {30, 25, 22}, and a second 25 is not inserted.
    const auto at = std::lower_bound(lengths.begin(), lengths.end(), bytes, std::greater<>());
    if (at == lengths.end() || *at != bytes)
        lengths.insert(at, bytes);
}

// Each suffix is matched against the end of a lower-cased stem, so all are written in lower case;
// the order matters only in that the first match returns.
constexpr std::array<std::string_view, 7> kEditedSuffixes = {
    "-edited", "-modifi\xC3\xA9", "-modifie", "-bearbeitet", "-editado", "-modificato", "-bewerkt",
};

// The length in bytes of the edited-copy suffix that ends the lower-cased stem, or 0.
std::size_t edited_suffix_length(std::string_view stem) {
    // A stem of plain ASCII lower-cases to ASCII: its end is compared as it stands, without a copy.
    if (std::all_of(stem.begin(), stem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ascii_iequal ignores case, so "IMG_1-EDITED" gives 7, the length of "-edited".
        for (std::string_view suffix : kEditedSuffixes)
            if (stem.size() >= suffix.size() &&
                ascii_iequal(stem.substr(stem.size() - suffix.size()), suffix))
                return suffix.size();
        return 0;
    }
    // A stem with any non-ASCII byte is lower-cased by Unicode rules before the comparison, which
    // lets accented suffixes match whatever their case.
    const std::string lower = lower_unicode(stem);
    for (std::string_view suffix : kEditedSuffixes)
        if (lower.ends_with(suffix))
            return suffix.size();
    return 0;
}

bool is_vignettes(const std::filesystem::path& component) {
    // Only ASCII letters are folded, so "Vignettes" and "VIGNETTES" both match.
    return lower_ascii(component.native()) == "vignettes";
}

struct LocalDate {
    int year = 0;
    int month = 0;
    int day = 0;
};

// The local calendar date of an instant, read back from its formatted text; fields the scan cannot
// read stay 0.
LocalDate local_date_of(std::int64_t seconds) {
    const std::string text = format_local(seconds, "%Y-%m-%d");
    LocalDate d;
    std::sscanf(text.c_str(), "%d-%d-%d", &d.year, &d.month, &d.day);
    return d;
}

int two(std::string_view s, std::size_t i) {
    return (s[i] - '0') * 10 + (s[i + 1] - '0');
}

// The pattern "(19|20)YY[-_.]?MM[-_.]?DD" at `pos`: the year, month and day and the end of the match.
struct NameDate {
    int year = 0;
    int month = 0;
    int day = 0;
    std::size_t end = 0;
};

// Returns nullopt unless all three parts are present; the year must start with 19 or 20, the month
// be 1 to 12 and the day 1 to 31, checked against the real month later.
std::optional<NameDate> match_name_date(std::string_view s, std::size_t pos) {
    const auto digits = [&](std::size_t i, std::size_t n) {
        if (i + n > s.size())
            return false;
        for (std::size_t k = i; k < i + n; ++k)
            if (!is_ascii_digit(s[k]))
                return false;
        return true;
    };
    const auto separator = [&](std::size_t i) {
        return i < s.size() && (s[i] == '-' || s[i] == '_' || s[i] == '.');
    };
    // Example: at "20190704" the year is 2019, then month 07, day 04, and end is pos + 8;
    // "2019-07-04" and "2019_0704" give the same date with end moved past the separators.
    if (!digits(pos, 4) || !((s[pos] == '1' && s[pos + 1] == '9') || (s[pos] == '2' && s[pos + 1] == '0')))
        return std::nullopt;
    NameDate d;
    d.year = two(s, pos) * 100 + two(s, pos + 2);
    std::size_t i = pos + 4;
    // Each separator is optional and at most one is taken, so "2019--07" fails on the second '-'.
    if (separator(i))
        ++i;
    if (!digits(i, 2))
        return std::nullopt;
    d.month = two(s, i);
    if (d.month < 1 || d.month > 12)
        return std::nullopt;
    i += 2;
    if (separator(i))
        ++i;
    if (!digits(i, 2))
        return std::nullopt;
    d.day = two(s, i);
    if (d.day < 1 || d.day > 31)
        return std::nullopt;
    d.end = i + 2;
    return d;
}

DatedName date_from_name(std::string_view name) {
    // Example: "IMG_20190704_123456.jpg" matches at index 4 and dates the file to noon local time
    // on 4 July 2019.
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A match may only begin where a run of digits begins, so "120190704" is not read from its
        // second digit.
        if (!is_ascii_digit(name[i]) || (i > 0 && is_ascii_digit(name[i - 1])))
            continue;
        const auto match = match_name_date(name, i);
        if (!match)
            continue;
        // A run that goes on with digits after the day is no date: "20190704123456" fails here,
        // and its later digits are skipped by the start-of-run test, so the name has no date.
        // Years before 1990 and impossible days such as 31 April end the search with no date.
        if (match->end < name.size() && is_ascii_digit(name[match->end]))
            continue;
        // The first whole match decides.
        if (match->year < 1990 || match->day > days_in_month(match->year, match->month))
            return {};
        // Tomorrow is the day after today's local date: a day of a clock change is not 24 hours long.
        const LocalDate today = local_date_of(now_unix());
        // Dates more than one calendar day past the local date of now are refused, which leaves
        // room for a clock one time zone ahead.
        if (days_from_civil(match->year, static_cast<unsigned>(match->month),
                            static_cast<unsigned>(match->day)) >
            days_from_civil(today.year, static_cast<unsigned>(today.month),
                            static_cast<unsigned>(today.day)) +
                1)
            return {};
        // Noon is used so that the day stays the same in most time zones; when the local noon is
        // ambiguous the earlier instant is taken, and when it does not exist no date is given.
        const auto noon = local_to_utc_earlier(match->year, match->month, match->day, 12, 0, 0);
        if (!noon)
            return {};
        return {*noon, DateSource::filename};
    }
    return {};
}

// Reads at most `limit` bytes of an entry.
Result<std::string> read_entry_prefix(ZipEntryReader& reader, std::size_t limit) {
    std::string out;
    std::array<char, 65536> buffer; // written by the reads before any use
    // Reads in chunks of at most 64 KiB until `limit` or the end of the entry: with a limit of
    // 100000 it asks for 65536 bytes, then 34464.
    while (out.size() < limit) {
        const std::size_t want = std::min(buffer.size(), limit - out.size());
        ASSIGN_OR_RETURN(std::size_t got, reader.read(buffer.data(), want));
        if (got == 0)
            break;
        out.append(buffer.data(), got);
    }
    return out;
}

// Notes the name of a photo or video entry of an archive under its folder key.
void note_media_name(SidecarIndex& index, std::string_view entry) {
    // Entries in an archive use '/' between folders; an entry with no slash lies in the folder
    // whose key is empty.
    const std::size_t slash = entry.rfind('/');
    const std::string_view name = slash == std::string::npos ? entry : entry.substr(slash + 1);
    if (!is_photo(name) && !is_video(name))
        return;
    const std::string_view folder = slash == std::string::npos ? std::string_view() : entry.substr(0, slash);
    // Looked up first by view so that a string is built only for a folder seen for the first time.
    auto found = index.folders.find(folder);
    if (found == index.folders.end())
        found = index.folders.try_emplace(std::string(folder)).first;
    found->second.mediaNames.emplace(name);
}

std::string folder_key_of(const std::filesystem::path& file) {
    return file.has_parent_path() ? path_text(file.parent_path()) : std::string();
}

} // namespace

bool has_zip_extension(const std::filesystem::path& path) {
    // "..", ".zip" and names with no dot are not archives; the extension is compared without
    // regard to ASCII case, so "a.ZIP" is one.
    const std::string name = path.filename().native();
    if (name == "..")
        return false;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    return lower_ascii(std::string_view(name).substr(dot + 1)) == "zip";
}

std::string final_component_text(const std::filesystem::path& path) {
    // Separators at the end and "." are not components: "Exports/Takeout/" ends in "Takeout".
    std::filesystem::path name;
    // The last component that is neither empty nor "." is kept.
    for (const std::filesystem::path& part : path)
        if (!part.empty() && part != ".")
            name = part;
    // Falls back to the whole path text for a root, for "..", or for a path with no named
    // component.
    if (name.empty() || name == ".." || !name.has_filename())
        return path_text(path);
    return path_text(name);
}

void walk_regular_files(const std::filesystem::path& folder,
                        const std::function<void(const std::filesystem::path&, std::uintmax_t)>& visit,
                        const std::filesystem::path& skip, const std::function<bool()>& go_on) {
    // The descriptor walk of core: each folder held open and its entries asked for by name in it.
    TreeWalk how;
    // Sizes are asked of the walk so that each visit receives the file size with its path.
    how.sizes = true;
    how.go_on = go_on;
    if (!skip.empty()) {
        // The folder left out is the one the name leads to now, links followed.
        if (const auto info = file_info(skip); info && info->directory)
            how.skip_folder = std::pair{info->device, info->inode};
    }
    // file.rel is relative to `folder`, so each path handed on starts with `folder` as given.
    walk_tree(folder, how, [&](const TreeFile& file) { visit(folder / std::string(file.rel), file.size); });
}

Result<std::vector<std::filesystem::path>> list_zips(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Lists only the folder's own entries, not its subfolders.
    fs::directory_iterator it(folder, ec);
    if (ec)
        return fail(os_error_text(ec));
    std::vector<fs::path> zips;
    // An error while advancing ends the listing early and keeps what was found so far.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        std::error_code status_ec;
        // fs::status follows links, so a link to a folder is skipped and a link to a file named
        // *.zip is kept; an entry whose status fails is skipped.
        const fs::file_status status = fs::status(it->path(), status_ec);
        if (status_ec || fs::is_directory(status))
            continue;
        if (has_zip_extension(it->path()))
            zips.push_back(it->path());
    }
    // Sorted by the raw path bytes, which gives the archives a fixed order whatever the order the
    // folder lists them in.
    std::sort(zips.begin(), zips.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return zips;
}

namespace {

// True when `path` is the backup folder or lies below it, links resolved on both sides.
bool inside_backup(const std::filesystem::path& path, const std::filesystem::path& backup) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Both sides are made absolute and resolved as far as they exist; any error makes the answer
    // false, so the source is then not refused on this ground.
    const fs::path source = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        return false;
    const fs::path root = fs::weakly_canonical(fs::absolute(backup, ec), ec);
    if (ec || root.empty())
        return false;
    // Every component of the backup root must equal the source's component at the same place; an
    // empty component, as a trailing separator leaves, is passed over.
    auto s = source.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++s) {
        if (r->empty())
            continue;
        if (s == source.end() || *s != *r)
            return false;
    }
    return true;
}

void refuse_source(ImportJob& job, std::string text) {
    // A refused source is logged and also counted as failed, unlike a skipped one.
    job.log(text);
    job.failed.fetch_add(1);
}

} // namespace

Result<SourceLists> classify_sources(const ImportRequest& request, ImportJob& job) {
    namespace fs = std::filesystem;
    SourceLists lists;
    // The backup folder is the trimmed download folder; when it is empty, no source is refused for
    // lying inside it.
    lists.backupDir = fs::path(std::string(trim_unicode(request.downloadDir)));
    for (const std::string& source : request.sources) {
        const fs::path path(source);
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        const bool is_dir = fs::is_directory(status);
        // A missing path or a missing parent folder is not an error here; it is judged by the next
        // test.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            refuse_source(job, msgf("Source illisible : {} ({})", "Unreadable source: {} ({})", source,
                                    os_error_text(ec)));
            continue;
        }
        // A missing path that ends in .zip is not refused here and goes to the archive list, where
        // opening it fails later.
        if (!is_dir && !has_zip_extension(path) && !fs::exists(status)) {
            refuse_source(job, msgf("Introuvable : {}", "Not found: {}", source));
            continue;
        }
        // Only existing sources are checked, since inside_backup resolves links on disk.
        if (!lists.backupDir.empty() && fs::exists(status) && inside_backup(path, lists.backupDir)) {
            refuse_source(job, msgf("Refusé (dans le dossier de sauvegarde) : {}",
                                    "Refused (inside the backup folder): {}", source));
            continue;
        }
        // In folder mode each folder is tried for listing once here so that an unreadable folder
        // is refused before any scan.
        if (is_dir && request.folderMode) {
            std::error_code list_ec;
            fs::directory_iterator probe(path, list_ec);
            if (list_ec) {
                refuse_source(job, msgf("Dossier illisible : {} ({})", "Unreadable folder: {} ({})", source,
                                        os_error_text(list_ec)));
                continue;
            }
            lists.folders.push_back(path);
        } else if (is_dir) {
            // Outside folder mode, a folder holding zips contributes only those zips; the folder
            // itself is not walked.
            auto zips = list_zips(path);
            if (!zips)
                return fail(fmt::format("{}: {}", source, zips.error().message));
            // A folder with no zip at its top is taken as an already extracted backup.
            if (zips->empty())
                lists.folders.push_back(path);
            else
                lists.archives.insert(lists.archives.end(), zips->begin(), zips->end());
        } else if (has_zip_extension(path)) {
            lists.archives.push_back(path);
        } else {
            // An existing path that is neither a folder nor a zip is logged but not counted as
            // failed.
            job.log(
                msgf("Ignoré (ni zip ni dossier) : {}", "Skipped (neither a zip nor a folder): {}", source));
        }
    }
    if (request.folderMode)
        job.log(msgf("Dossiers : {}", "Folders: {}", lists.folders.size()));
    else
        job.log(msgf("Zips : {}, dossiers décompressés : {}", "Zips: {}, extracted folders: {}",
                     lists.archives.size(), lists.folders.size()));
    return lists;
}

std::optional<ImportInstant> read_sidecar_timestamp(const json& root, std::string_view member) {
    if (!root.is_object())
        return std::nullopt;
    const auto holder = root.find(member);
    if (holder == root.end() || !holder->is_object())
        return std::nullopt;
    const auto stamp = holder->find("timestamp");
    if (stamp == holder->end())
        return std::nullopt;
    std::optional<std::int64_t> seconds;
    // Signed and unsigned integers arrive as distinct kinds, so a large unsigned value over the
    // int64 maximum gives no date instead of wrapping.
    if (stamp->is_number_integer() && !stamp->is_number_unsigned()) {
        seconds = stamp->get<std::int64_t>();
    } else if (stamp->is_number_unsigned()) {
        const auto value = stamp->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            seconds = static_cast<std::int64_t>(value);
    } else if (stamp->is_string()) {
        // A string timestamp is trimmed and then parsed strictly; a float or any other type gives
        // no date.
        seconds = parse_signed(trim_unicode(stamp->get_ref<const std::string&>()));
    }
    // Zero and negative instants are refused, as is any instant past max_instant().
    if (!seconds || *seconds <= 0 || *seconds > max_instant())
        return std::nullopt;
    return seconds;
}

namespace {

// True when the text, lower-cased (Unicode rules), is a non-empty prefix of "supplemental-metadata":
// Takeout cuts that word at any length. Plain ASCII is compared as it stands, without a copy.
bool is_supplemental_prefix(std::string_view text) {
    constexpr std::string_view kSupplemental = "supplemental-metadata";
    // Non-ASCII text is lower-cased by Unicode rules and then compared.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        const std::string lower = lower_unicode(text);
        return lower.size() <= kSupplemental.size() && kSupplemental.starts_with(lower);
    }
    // Example: "supp" and "SUPPLEMENTAL-METADATA" match; "" and "supplemental-metadata2" do not.
    if (text.empty() || text.size() > kSupplemental.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != kSupplemental[i])
            return false;
    }
    return true;
}

// The members of a sidecar that the index uses, read in one pass without building the document.
// Each member counts as a document would hold it: the last one of a name replaces the earlier ones,
// whole. The answers are those of read_sidecar_timestamp and of the title member on the document.
class SidecarFields : public nlohmann::json_sax<json> {
  public:
    // One timestamp holder ("photoTakenTime", "creationTime"): present as an object, and the value
    // of its last "timestamp" member.
    struct Holder {
        bool object = false;
        enum class Kind { none, integer, unsigned_integer, text, other } kind = Kind::none;
        std::int64_t integer = 0;
        std::uint64_t unsigned_integer = 0;
        std::string text;
    };

    // True once the top-level value is an object; nothing else counts when it is not.
    bool root_object = false;
    // From the top-level "photoTakenTime" member.
    Holder taken;
    // From the top-level "creationTime" member.
    Holder created;
    std::optional<std::string> title; // set while the last "title" member is a string

    // Each scalar event is passed to scalar(); the kind is kept only when the value is a
    // timestamp, which lets a later non-number replace an earlier number.
    bool null() override { return scalar(Holder::Kind::other); }
    bool boolean(bool) override { return scalar(Holder::Kind::other); }
    bool number_integer(number_integer_t value) override {
        // The value is kept before scalar() so that set_stamp can copy it into the holder.
        m_integer = value;
        return scalar(Holder::Kind::integer);
    }
    bool number_unsigned(number_unsigned_t value) override {
        m_unsigned = value;
        return scalar(Holder::Kind::unsigned_integer);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Holder::Kind::other); }
    bool string(string_t& value) override {
        // Points at the parser's string only for the time of scalar(), which copies what it needs.
        m_text = &value;
        const bool ok = scalar(Holder::Kind::text);
        m_text = nullptr;
        return ok;
    }
    bool binary(binary_t&) override { return scalar(Holder::Kind::other); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Top-level keys choose the slot that the next value fills; keys one level inside a holder set
    // whether the next value is its timestamp, and deeper keys are ignored.
    bool key(string_t& name) override {
        if (m_depth == 1 && root_object)
            m_slot = name == "photoTakenTime" ? Slot::taken
                     : name == "creationTime" ? Slot::created
                     : name == "title"        ? Slot::title
                                              : Slot::none;
        else if (m_depth == 2 && m_holder)
            m_timestamp = name == "timestamp";
        return true;
    }
    // Returning false makes sax_parse stop and return false, so a sidecar that is not valid JSON
    // gives no fields.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Slot { none, taken, created, title };

    Holder* slot_holder() {
        return m_slot == Slot::taken ? &taken : m_slot == Slot::created ? &created : nullptr;
    }

    // A value that is no container, `kind` telling which.
    bool scalar(Holder::Kind kind) {
        // A top-level scalar for a holder key empties the holder, its object flag false, so
        // holder_instant gives nothing; a "title" scalar keeps the text only when it is a string.
        if (m_depth == 1 && root_object) {
            if (Holder* h = slot_holder())
                *h = Holder{};
            else if (m_slot == Slot::title)
                title = kind == Holder::Kind::text ? std::optional<std::string>(*m_text) : std::nullopt;
        } else if (m_depth == 2 && m_holder && m_timestamp) {
            set_stamp(kind);
        }
        return true;
    }

    // Depth 0 is the root. At depth 1 a repeated holder member starts from an empty holder, so
    // only the last one counts, and an array there leaves m_holder unset.
    bool open(bool object) {
        if (m_depth == 0) {
            root_object = object;
        } else if (m_depth == 1 && root_object) {
            // Example: {"photoTakenTime": {"timestamp": "1"}, "photoTakenTime": []} leaves taken
            // with object false, as a document built from it would.
            if (Holder* h = slot_holder()) {
                *h = Holder{};
                h->object = object;
                m_holder = object ? h : nullptr;
                m_timestamp = false;
            } else if (m_slot == Slot::title) {
                title.reset();
            }
        } else if (m_depth == 2 && m_holder && m_timestamp) {
            set_stamp(Holder::Kind::other);
        }
        ++m_depth;
        return true;
    }

    // Leaving depth 2 or above for depth 1 or less ends the holder; closing a container nested
    // inside a holder keeps it.
    bool close() {
        --m_depth;
        if (m_depth <= 1)
            m_holder = nullptr;
        return true;
    }

    // Both numbers are copied whatever the kind, and only the one that matches `kind` is read
    // later.
    void set_stamp(Holder::Kind kind) {
        m_holder->kind = kind;
        m_holder->integer = m_integer;
        m_holder->unsigned_integer = m_unsigned;
        if (kind == Holder::Kind::text)
            m_holder->text = *m_text;
    }

    // Number of containers currently open: 1 inside the root, 2 inside one of its members.
    std::size_t m_depth = 0;
    // The top-level member whose value is being read.
    Slot m_slot = Slot::none;
    Holder* m_holder = nullptr; // the holder object being read, directly inside it at depth 2
    bool m_timestamp = false;   // the member being read in the holder is "timestamp"
    std::int64_t m_integer = 0;
    std::uint64_t m_unsigned = 0;
    const std::string* m_text = nullptr;
};

// As read_sidecar_timestamp on the document.
std::optional<ImportInstant> holder_instant(const SidecarFields::Holder& holder) {
    using Kind = SidecarFields::Holder::Kind;
    // A holder that was never an object, or was replaced by a scalar, gives no instant.
    if (!holder.object)
        return std::nullopt;
    std::optional<std::int64_t> seconds;
    // Applies the same range rules as read_sidecar_timestamp, including trimming and strict
    // parsing of text.
    if (holder.kind == Kind::integer)
        seconds = holder.integer;
    else if (holder.kind == Kind::unsigned_integer &&
             holder.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        seconds = static_cast<std::int64_t>(holder.unsigned_integer);
    else if (holder.kind == Kind::text)
        seconds = parse_signed(trim_unicode(holder.text));
    if (!seconds || *seconds <= 0 || *seconds > max_instant())
        return std::nullopt;
    return seconds;
}

} // namespace

void parse_sidecar(SidecarIndex& index, std::string_view folder_key, std::string_view file_name,
                   std::string_view bytes) {
    SidecarFields fields;
    try {
        // sax_parse returns false on a parse error; exceptions from the parser or from allocation
        // also end here with nothing filed.
        if (!json::sax_parse(bytes.begin(), bytes.end(), &fields))
            return;
    } catch (const std::exception&) {
        return;
    }
    if (!fields.root_object)
        return;
    // The photo-taken time is preferred; the creation time is used only when that one gives no
    // instant.
    auto instant = holder_instant(fields.taken);
    if (!instant)
        instant = holder_instant(fields.created);
    if (!instant || !ends_with_json(file_name))
        return;
    // The key is the file name without ".json": "IMG_1.jpg.json" gives "IMG_1.jpg".
    std::string key(file_name.substr(0, file_name.size() - 5));

    std::string suffix;
    std::string base, counter;
    // The cheap test for a closing ')' avoids running the expression on most names; the counter is
    // taken off and put back once the metadata word is removed.
    if (!key.empty() && key.back() == ')' && RE2::FullMatch(key, numbered_copy_re(), &base, &counter)) {
        key = base;
        suffix = "(" + counter + ")";
    }
    std::size_t dot = key.rfind('.');
    // The word is dropped only when a dot remains before it, so "IMG_1.jpg.supp" becomes
    // "IMG_1.jpg" while "photo.supp" stays as it is.
    if (dot != std::string::npos && dot > 0) {
        if (is_supplemental_prefix(std::string_view(key).substr(dot + 1)) &&
            std::string_view(key).substr(0, dot).find('.') != std::string_view::npos)
            key.resize(dot);
    }
    // The counter goes before the last extension, as on the media file: "IMG_1.jpg" with "(1)"
    // becomes "IMG_1(1).jpg"; with no extension it is appended.
    if (!suffix.empty()) {
        dot = key.rfind('.');
        if (dot != std::string::npos && dot > 0)
            key.insert(dot, suffix);
        else
            key += suffix;
    }

    // Sidecars are filed under the folder that holds them, with the same key that media of that
    // folder are looked up with.
    auto found = index.folders.find(folder_key);
    if (found == index.folders.end())
        found = index.folders.try_emplace(std::string(folder_key)).first;
    SidecarFolder& folder = found->second;
    const SidecarDate by_name{*instant, true};
    // The same instant is filed under both the stem and the full key, both as name keys.
    file_key(folder.byStem, std::string(name_stem(key)), by_name);
    file_name_key(folder, key, by_name);

    // A sidecar with a duplicate number belongs to the media of that number, while its title is the
    // name uploaded, without the number: the title would always point at another photo.
    if (suffix.empty() && fields.title && !is_blank(*fields.title))
        folder.titles.push_back({std::move(*fields.title), key, *instant});
    // Counts sidecars that gave an instant and a .json name, not every JSON read.
    ++index.indexedSidecars;
}

void file_titles(SidecarIndex& index) {
    for (auto& [key, folder] : index.folders) {
        for (const SidecarTitle& t : folder.titles) {
            // A sidecar whose own key is the name of a media file in its folder already dates that
            // file by name, so its title is not filed.
            if (folder.mediaNames.contains(t.ownKey))
                continue;
            // Title keys are filed with fromName false: they fill only keys still absent, and any
            // name key filed later replaces them.
            const SidecarDate by_title{t.instant, false};
            file_name_key(folder, t.title, by_title);
            file_key(folder.byStem, std::string(name_stem(t.title)), by_title);
        }
        folder.titles.clear();
    }
}

void index_sidecars(const SourceLists& sources, ImportJob& job, SidecarIndex& index, OpenArchives* kept) {
    namespace fs = std::filesystem;
    const std::size_t n = sources.archives.size();
    bool stopped = false;
    // Archives come before folders; a stop request ends both loops, and file_titles still runs on
    // what was indexed.
    for (std::size_t i = 0; i < n && !stopped; ++i) {
        if (job.stop.load()) {
            stopped = true;
            break;
        }
        const fs::path& path = sources.archives[i];
        job.set_status(msgf("Lecture des métadonnées {}/{} : {}", "Reading metadata {}/{}: {}", i + 1, n,
                            final_component_text(path)));
        auto archive = ZipArchive::open(path);
        if (!archive) {
            job.log(msgf("Zip illisible {} : {}", "Unreadable zip {}: {}", path_text(path),
                         archive.error().message));
            job.failed.fetch_add(1);
            continue;
        }
        const std::uint64_t count = archive->entry_count();
        for (std::uint64_t e = 0; e < count; ++e) {
            const std::string_view name = archive->entry_name(e);
            // Names ending in a separator are folder entries and have no content.
            if (name.empty() || name.back() == '/' || name.back() == '\\')
                continue;
            // Every entry that is not JSON is passed on, and note_media_name keeps only photos and
            // videos.
            if (!ends_with_json(name)) {
                note_media_name(index, name);
                continue;
            }
            auto reader = archive->open_entry(e);
            if (!reader) {
                job.log(msgf("Sidecar illisible : {} ({})", "Unreadable sidecar: {} ({})", name,
                             reader.error().message));
                continue;
            }
            // Only the first kSidecarLimit bytes of an entry are parsed.
            auto bytes = read_entry_prefix(*reader, kSidecarLimit);
            if (!bytes) {
                job.log(msgf("Sidecar illisible : {} ({})", "Unreadable sidecar: {} ({})", name,
                             bytes.error().message));
                continue;
            }
            const std::size_t slash = name.rfind('/');
            const std::string_view folder_key =
                slash == std::string::npos ? std::string_view() : name.substr(0, slash);
            const std::string_view file_name = slash == std::string::npos ? name : name.substr(slash + 1);
            parse_sidecar(index, folder_key, file_name, *bytes);
        }
        // The opened archive is kept by its path so that the caller can reuse it; insert_or_assign
        // replaces any archive kept under the same path.
        if (kept)
            kept->insert_or_assign(path.native(), std::move(*archive));
    }
    // Folder keys on disk are full parent paths, so they do not meet the in-archive keys of the
    // loop above.
    for (std::size_t i = 0; i < sources.folders.size() && !stopped; ++i) {
        if (job.stop.load())
            break;
        const fs::path& folder = sources.folders[i];
        job.set_status(
            msgf("Lecture des métadonnées : {}", "Reading metadata: {}", final_component_text(folder)));
        walk_regular_files(
            folder,
            [&](const fs::path& file, std::uintmax_t size) {
                const std::string file_name = path_text(file.filename());
                if (!ends_with_json(file_name)) {
                    if (is_photo(file_name) || is_video(file_name))
                        index.folders[folder_key_of(file)].mediaNames.insert(file_name);
                    return;
                }
                // A sidecar larger than the limit is skipped without a log line, as is one that
                // grows past it while being read.
                if (size > kDiskSidecarLimit)
                    return;
                // Opened without waiting: a FIFO put in its place since the walk is refused at once.
                auto bytes = read_regular_file(file, kDiskSidecarLimit);
                if (!bytes) {
                    if (bytes.error().kind == FileRefusal::Kind::too_large)
                        return;
                    const std::string reason =
                        bytes.error().kind == FileRefusal::Kind::not_regular
                            ? msg("ce n'est pas un fichier ordinaire", "not a regular file")
                            : bytes.error().message;
                    job.log(msgf("Sidecar illisible : {} ({})", "Unreadable sidecar: {} ({})",
                                 path_text(file), reason));
                    return;
                }
                // The sidecar is keyed by the path of its own folder, as plan_folder_items keys
                // the media beside it.
                parse_sidecar(index, folder_key_of(file), file_name, *bytes);
            },
            sources.backupDir, [&job] { return !job.stop.load(); });
    }
    // Titles are filed only after every sidecar, so that the media names and name keys of all
    // sources are known first.
    file_titles(index);
    job.log(msgf(
        "Métadonnées indexées : {}", "Metadata indexed: {}",
        counted(index.indexedSidecars, "sidecar JSON", "sidecars JSON", "JSON sidecar", "JSON sidecars")));
}

bool is_edited_name(std::string_view name) {
    // An edited copy is one whose stem ends with a known suffix, compared without regard to case.
    return edited_suffix_length(name_stem(name)) > 0;
}

namespace {

// resolve_date, with the length of the name's edited-copy suffix (edited_suffix_length of its stem)
// already known.
DatedName resolve_date_cut(const SidecarIndex& index, std::string_view folder_key, std::string_view name,
                           std::size_t cut) {
    const auto folder = index.folders.find(folder_key);
    if (folder != index.folders.end()) {
        const SidecarFolder& entry = folder->second;
        // An exact name key is checked first and wins over every other match.
        if (const auto hit = entry.byName.find(name); hit != entry.byName.end())
            return {hit->second.instant, DateSource::sidecar};

        // The longest key of 20 characters or more that is a byte prefix of the name: the name's
        // prefixes of the lengths such keys have, longest first (keys of one length that are both
        // prefixes of the name are the same text).
        const auto& lengths = entry.prefixLengths;
        // lower_bound on the descending list starts at the longest stored length that fits in the
        // name, so the first hit is the longest prefix key.
        for (auto at = std::lower_bound(lengths.begin(), lengths.end(), name.size(), std::greater<>());
             at != lengths.end(); ++at) {
            const auto hit = entry.byName.find(name.substr(0, *at));
            // A key of this byte length may be one of fewer than 20 characters; only a long key
            // may date by prefix.
            if (hit != entry.byName.end() && scalar_count(hit->first) >= kPrefixKeyChars)
                return {hit->second.instant, DateSource::sidecar};
        }

        const std::string_view stem = name_stem(name);
        const auto by_stem = [&](std::string_view key) {
            const auto hit = entry.byStem.find(key);
            return hit == entry.byStem.end() ? std::optional<ImportInstant>() : hit->second.instant;
        };
        std::optional<ImportInstant> found;
        // For an edited copy the suffix is cut from the stem and the extension put back before
        // taking the stem: "IMG_1-edited.jpg" is looked up as the stem of "IMG_1.jpg".
        if (cut > 0)
            found = by_stem(name_stem(std::string(stem.substr(0, stem.size() - cut)) +
                                      std::string(name.substr(stem.size()))));
        else
            found = by_stem(stem);
        if (found)
            return {found, DateSource::sidecar};
    }
    return date_from_name(name);
}

} // namespace

DatedName resolve_date(const SidecarIndex& index, const std::string& folder_key, std::string_view name) {
    // The suffix length is computed here for callers that do not have it.
    return resolve_date_cut(index, folder_key, name, edited_suffix_length(name_stem(name)));
}

std::vector<ImportItem> plan_zip_items(const ZipArchive& archive, const std::filesystem::path& archive_path,
                                       const SidecarIndex& index, bool include_edited) {
    std::vector<ImportItem> items;
    const std::uint64_t count = archive.entry_count();
    items.reserve(static_cast<std::size_t>(count)); // pages that stay unused are never touched
    const auto shared_path = std::make_shared<const std::filesystem::path>(archive_path);
    std::string folder_key;
    std::string album; // of folder_key
    bool album_known = false;
    // Entries that are folders, and files that are neither photos nor videos, are not listed.
    for (std::uint64_t e = 0; e < count; ++e) {
        const std::string_view full = archive.entry_name(e);
        if (full.empty() || full.back() == '/' || full.back() == '\\')
            continue;
        const std::size_t slash = full.rfind('/');
        const std::string_view name_view = slash == std::string::npos ? full : full.substr(slash + 1);
        if (!is_photo(name_view) && !is_video(name_view))
            continue;
        // The suffix length is found once and serves both the edited test and the date lookup.
        const std::size_t cut = edited_suffix_length(name_stem(name_view));
        const bool edited = cut > 0;
        if (edited && !include_edited)
            continue;
        // Entries of one folder follow one another: the folder's key and album are made once.
        const std::string_view folder_view =
            slash == std::string::npos ? std::string_view() : full.substr(0, slash);
        // A change of folder between entries makes the key and album be made again, so entries out
        // of order still get the right values.
        if (!album_known || folder_view != folder_key) {
            folder_key.assign(folder_view);
            const std::size_t album_slash = folder_key.rfind('/');
            const std::string album_raw =
                album_slash == std::string::npos ? folder_key : folder_key.substr(album_slash + 1);
            // The album is the last folder component, with non-breaking spaces turned into spaces
            // and the ends trimmed; an entry at the archive root has an empty album.
            album = std::string(trim_unicode(replace_char(album_raw, U'\u00A0', " ")));
            album_known = true;
        }
        // folder_key is the entry's folder inside the archive, matching the keys index_sidecars
        // filed.
        const DatedName dated = resolve_date_cut(index, folder_key, name_view, cut);
        ImportItem item;
        item.album = album;
        item.name = std::string(name_view);
        item.source = ZipEntrySource{shared_path, std::string(full), e};
        item.size = archive.entry_size(e);
        item.date = dated.date;
        item.edited = edited;
        item.dateSource = dated.source;
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<ImportItem> plan_folder_items(const std::filesystem::path& folder, const SidecarIndex& index,
                                          bool include_edited, const std::filesystem::path& skip,
                                          const std::function<bool()>& go_on) {
    namespace fs = std::filesystem;
    std::vector<ImportItem> items;
    walk_regular_files(
        folder,
        [&](const fs::path& file, std::uintmax_t size) {
            std::string name = path_text(file.filename());
            if (!is_photo(name) && !is_video(name))
                return;
            // The path is made relative to the walked folder so that its first component can be
            // tested.
            const fs::path relative = file.lexically_relative(folder);
            const auto first = relative.begin();
            // Only files below a top-level "vignettes" folder are left out; a file named
            // "vignettes" at the top is kept.
            if (first != relative.end() && std::next(first) != relative.end() && is_vignettes(*first))
                return;
            const bool edited = is_edited_name(name);
            if (edited && !include_edited)
                return;
            // The folder key is the file's full parent path, as index_sidecars filed it.
            const DatedName dated = resolve_date(index, folder_key_of(file), name);
            ImportItem item;
            // The album is the name of the folder that holds the file, taken as it stands.
            item.album = file.has_parent_path() ? path_text(file.parent_path().filename()) : std::string();
            item.name = std::move(name);
            item.source = file;
            item.size = size;
            item.date = dated.date;
            item.edited = edited;
            item.dateSource = dated.source;
            items.push_back(std::move(item));
        },
        skip, go_on);
    return items;
}

} // namespace velmora
