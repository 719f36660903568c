/*
 * Builds what the import screens show: a folder's archives checked against the Takeout registry,
 * each folder source with its last import, and the entries parsed from "{kind}-history.txt". The
 * parser reads the tab-separated fields import_history_line writes, in the same order, and
 * normalize_rfc3339 gives their times one form. Archives and folders are matched by the text
 * source_path_text makes of their paths. The *_json functions build ordered objects whose keys
 * keep insertion order.
 */
#include "takeout/listings.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <set>
#include <system_error>

#include "core/fs.h"
#include "core/lang.h"
#include "core/split.h"
#include "core/utf8.h"
#include "media/kinds.h"
#include "settings/folders.h"
#include "takeout/records.h"
#include "takeout/scanner.h"

namespace velmora {

namespace {

// An unsigned decimal that fits 64 bits, with at most one leading "+".
std::optional<std::uint64_t> parse_count(std::string_view text) {
    // Only one "+" is removed, so "++1" fails the digit check below; an empty text or "-1" fails
    // it too.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    // from_chars still reports a value past 2^64 - 1, such as 18446744073709551616, as
    // result_out_of_range, which gives nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

} // namespace

std::optional<std::string> normalize_rfc3339(std::string_view text) {
    const auto instant = parse_rfc3339(text);
    if (!instant)
        return std::nullopt;
    // Once parse_rfc3339 has accepted the text, the first 10 characters are taken as the date and
    // characters 11 to 18 as the time; the separator at position 10 is always written as "T".
    std::string out(text.substr(0, 10));
    out += 'T';
    out += text.substr(11, 8);
    // The fraction is rebuilt from nanos, not copied: ".5" is 500000000 nanos and prints ".500",
    // ".123456" prints ".123456", and ".0" prints nothing.
    if (instant->nanos != 0) {
        if (instant->nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", instant->nanos / 1'000'000);
        else if (instant->nanos % 1000 == 0)
            out += fmt::format(".{:06}", instant->nanos / 1000);
        else
            out += fmt::format(".{:09}", instant->nanos);
    }
    // The given fraction digits are skipped only to find where the offset starts.
    std::size_t pos = 19;
    if (text[pos] == '.') {
        ++pos;
        while (text[pos] >= '0' && text[pos] <= '9')
            ++pos;
    }
    const std::string_view offset = text.substr(pos);
    // "Z", "z" and "-00:00" all become "+00:00"; any other offset, such as "-05:30", is kept as
    // written.
    if (offset == "Z" || offset == "z" || offset == "-00:00")
        out += "+00:00";
    else
        out += offset;
    return out;
}

std::vector<HistoryEntry> parse_import_history(std::string_view text) {
    std::vector<HistoryEntry> entries;
    for (std::string_view line : split_lines(text)) {
        // Each line is judged alone, so one bad line never hides the others.
        if (!is_valid_utf8(line))
            continue;
        const std::vector<std::string_view> fields = split(line, '\t');
        if (fields.size() < 6)
            continue;
        // Only the instant, copied and total must parse; an empty or bad oldest or newest field
        // becomes nullopt, and import_history_line writes an absent one as empty.
        const auto instant = parse_rfc3339(fields[0]);
        const auto copied = parse_count(fields[3]);
        const auto total = parse_count(fields[4]);
        if (!instant || !copied || !total)
            continue;
        HistoryEntry entry;
        // This cannot be nullopt: parse_rfc3339 has just accepted the same field.
        entry.importedAt = *normalize_rfc3339(fields[0]);
        entry.instant = *instant;
        entry.oldest = normalize_rfc3339(fields[1]);
        entry.newest = normalize_rfc3339(fields[2]);
        entry.copied = *copied;
        entry.total = *total;
        if (!fields[5].empty())
            for (std::string_view zip : split(fields[5], '|'))
                entry.zips.emplace_back(zip);
        // Six-field lines leave failed at 0, and an unparsable seventh field does too.
        if (fields.size() > 6)
            entry.failed = parse_count(fields[6]).value_or(0);
        entries.push_back(std::move(entry));
    }
    // Newest first by seconds, then nanos; stable_sort keeps file order among equal instants.
    std::stable_sort(entries.begin(), entries.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
        if (a.instant.seconds != b.instant.seconds)
            return a.instant.seconds > b.instant.seconds;
        return a.instant.nanos > b.instant.nanos;
    });
    return entries;
}

Result<std::vector<HistoryEntry>> read_import_history(std::string_view kind) {
    const OwnFileText history =
        read_own_file(data_dir() / fmt::format("{}-history.txt", kind), kImportHistoryMaxBytes);
    // Only a failure that says nothing of the file is an error; no text, whether missing or
    // damaged, gives an empty history.
    if (history.error)
        return fail(msgf("Impossible de lire l'historique des imports : {}",
                         "Could not read the import history: {}", *history.error));
    if (!history.text)
        return std::vector<HistoryEntry>{};
    return parse_import_history(*history.text);
}

Result<std::vector<ZipListing>> import_list_zips(const std::filesystem::path& dir) {
    // Without the registry every zip would read as new: the listing is refused instead.
    ASSIGN_OR_RETURN(const std::set<std::string> registry, read_imported_registry("takeout"));
    return import_list_zips(dir, registry);
}

Result<std::vector<ZipListing>> import_list_zips(const std::filesystem::path& dir,
                                                 const std::set<std::string>& registry) {
    ASSIGN_OR_RETURN(std::vector<fs::path> zips, list_zips(dir));
    std::vector<ZipListing> listing;
    listing.reserve(zips.size());
    for (const fs::path& zip : zips) {
        ZipListing entry;
        entry.path = path_text(zip);
        entry.name = path_text(zip.filename());
        // An unreadable size is shown as 0 but keyed with "|?", so it never matches a key that
        // holds a size.
        const std::optional<std::uint64_t> size = file_size_of(zip);
        entry.size = size.value_or(0);
        // Through source_path_text, a relative dir still yields the absolute path text the
        // registry keys hold.
        entry.imported = registry.contains(zip_registry_key(zip, size));
        listing.push_back(std::move(entry));
    }
    return listing;
}

std::vector<FolderState> folder_states(const std::vector<std::string>& folder_sources) {
    // A history that could not be read gives no date of a last import; the history card shows why.
    const std::vector<HistoryEntry> history =
        read_import_history("folder").value_or(std::vector<HistoryEntry>{});
    std::vector<FolderState> states;
    states.reserve(folder_sources.size());
    for (const std::string& source : folder_sources) {
        FolderState state;
        state.path = source;
        std::error_code ec;
        state.exists = fs::is_directory(fs::path(source), ec);
        const std::string key = source_path_text(fs::path(source));
        // The history is newest first, so the first entry naming the folder gives its last import.
        for (const HistoryEntry& entry : history) {
            if (std::any_of(entry.zips.begin(), entry.zips.end(),
                            [&](const std::string& zip) { return ascii_iequal(zip, key); })) {
                state.lastImport = entry.importedAt;
                break;
            }
        }
        states.push_back(std::move(state));
    }
    return states;
}

ordered_json zip_listing_json(const ZipListing& zip) {
    ordered_json out = ordered_json::object();
    out["path"] = zip.path;
    out["name"] = zip.name;
    out["size"] = zip.size;
    out["imported"] = zip.imported;
    return out;
}

ordered_json folder_state_json(const FolderState& state) {
    ordered_json out = ordered_json::object();
    out["path"] = state.path;
    out["exists"] = state.exists;
    out["lastImport"] = optional_text(state.lastImport);
    return out;
}

ordered_json history_entry_json(const HistoryEntry& entry) {
    ordered_json out = ordered_json::object();
    out["importedAt"] = entry.importedAt;
    out["oldest"] = optional_text(entry.oldest);
    out["newest"] = optional_text(entry.newest);
    out["copied"] = entry.copied;
    out["total"] = entry.total;
    out["zips"] = entry.zips;
    out["failed"] = entry.failed;
    return out;
}

} // namespace velmora
