#include "tools/duplicates.h"

#include "core/format.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/gallery.h"
#include "media/aside_journal.h"
#include "media/fingerprint.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "media/walk.h"
#include "tools/maintenance.h"
#include "tools/safe_paths.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <re2/re2.h>
#include <string>
#include <system_error>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <unordered_map>
#include <utility>

namespace velmora {

namespace {

namespace fs = std::filesystem;

constexpr double kUndatedRatio = 3.0;
constexpr double kSizeRunRatio = 1.5;

// White space in the Unicode sense: the separators (Zs, Zl, Zp), the ASCII controls and NEL.
#define VELMORA_WS R"([\p{Z}\t\n\v\f\r\x{85}]*)"

// The copy suffixes at the end of a stem; RE2's \d and \s are ASCII only, hence the classes.
const RE2& copy_suffix_regex() {
    static const RE2 re("(?i)(?:" VELMORA_WS R"(\(\p{Nd}+\)|)" VELMORA_WS "-" VELMORA_WS "copie|" VELMORA_WS
                        "-" VELMORA_WS "copy)+$");
    return re;
}

#undef VELMORA_WS

// Whether both files hold exactly the same bytes, read to their ends in steps of kCompareStep, the
// gate asked before each: false on any read error; nothing when the gate said no before the end (the
// comparison was cut, its answer unknown).
std::optional<bool> same_contents(const fs::path& a, const fs::path& b, const CompareGate& go_on) {
    // Only regular files, opened without waiting: a FIFO or a device compares as different at once.
    auto oa = open_regular_file(a);
    auto ob = open_regular_file(b);
    StdioFile fa(oa ? oa->release() : nullptr);
    StdioFile fb(ob ? ob->release() : nullptr);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(kCompareStep);
    std::vector<char> bb(kCompareStep);
    for (;;) {
        if (!go_on())
            return std::nullopt;
        const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
        const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
        if (na != nb || std::ferror(fa.get()) != 0 || std::ferror(fb.get()) != 0)
            return false;
        if (!std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(na), bb.begin()))
            return false;
        if (na < ba.size())
            return std::feof(fa.get()) != 0 && std::feof(fb.get()) != 0;
    }
}

double size_ratio(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0)
        return std::numeric_limits<double>::max();
    return static_cast<double>(std::max(a, b)) / static_cast<double>(std::min(a, b));
}

std::uint64_t pixels(const Candidate& c) {
    return static_cast<std::uint64_t>(c.width) * static_cast<std::uint64_t>(c.height);
}

// The text after the last "/" of a backup key (the whole key without one).
std::string_view key_name(std::string_view key) {
    const auto slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

void sort_keep_best(std::vector<Candidate>& files) {
    // Of copies alike in every other key, the one whose name carries no copy suffix is the original.
    std::vector<std::pair<bool, Candidate>> marked;
    marked.reserve(files.size());
    for (Candidate& c : files) {
        const bool suffixed = has_copy_suffix(key_name(c.path));
        marked.emplace_back(suffixed, std::move(c));
    }
    std::stable_sort(marked.begin(), marked.end(), [](const auto& x, const auto& y) {
        const Candidate& a = x.second;
        const Candidate& b = y.second;
        if (pixels(a) != pixels(b))
            return pixels(a) > pixels(b);
        if (a.size != b.size)
            return a.size > b.size;
        if (a.dated != b.dated)
            return a.dated;
        if (x.first != y.first)
            return !x.first;
        return a.path < b.path;
    });
    files.clear();
    for (auto& [suffixed, c] : marked)
        files.push_back(std::move(c));
}

void sort_by_size(std::vector<Candidate>& files) {
    std::stable_sort(files.begin(), files.end(),
                     [](const Candidate& a, const Candidate& b) { return a.size < b.size; });
}

void sort_groups_by_reclaimable(std::vector<DuplicateGroup>& groups) {
    std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
        return a.reclaimable > b.reclaimable;
    });
}

std::string month_of(std::string_view key) {
    const auto first = key.find('/');
    const auto second = key.find('/', first + 1);
    return std::string(key.substr(0, second));
}

// `cut` is set when the stop ended a comparison of whole contents: the group is then not taken for
// exact copies, and is marked uncompared.
DuplicateGroup make_group(std::vector<Candidate> files, const CompareGate& go_on, std::atomic<bool>* cut) {
    sort_keep_best(files);
    DuplicateGroup group;
    const std::string& first = files.front().path;
    const auto slash = first.rfind('/');
    group.name = slash == std::string::npos ? first : first.substr(slash + 1);
    group.identical = true;
    for (std::size_t i = 1; i < files.size(); ++i) {
        group.reclaimable += files[i].size;
        if (!group.identical && !group.uncompared)
            continue; // known to differ
        // The fingerprint covers the size and the first MiB only: it names the candidates, and the
        // whole contents decide. A file that differs there tells the group apart even after a cut.
        if (files[i].hash != files.front().hash || files[i].size != files.front().size) {
            group.identical = false;
            group.uncompared = false;
            continue;
        }
        if (group.uncompared)
            continue; // no whole comparison after the stop
        const std::optional<bool> same = same_contents(files.front().file, files[i].file, go_on);
        if (!same) {
            group.uncompared = true;
            if (cut != nullptr)
                cut->store(true);
        }
        group.identical = same.value_or(false);
    }
    group.files = std::move(files);
    return group;
}

// One cluster cut into runs of close sizes when some member has no width.
std::vector<std::vector<Candidate>> size_runs(std::vector<Candidate> cluster) {
    const bool no_width =
        std::any_of(cluster.begin(), cluster.end(), [](const Candidate& c) { return c.width == 0; });
    std::vector<std::vector<Candidate>> runs;
    if (!no_width) {
        runs.push_back(std::move(cluster));
        return runs;
    }
    sort_by_size(cluster);
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        const bool cut =
            i == 0 || cluster[i].size == 0 || cluster[i - 1].size == 0 ||
            static_cast<double>(cluster[i].size) > kSizeRunRatio * static_cast<double>(cluster[i - 1].size);
        if (cut)
            runs.emplace_back();
        runs.back().push_back(std::move(cluster[i]));
    }
    return runs;
}

} // namespace

std::optional<Candidate> read_candidate(const fs::path& root, const fs::path& file) {
    Candidate c;
    c.path = relative_slash_path(file, root);
    const std::string rel = file.lexically_relative(root).native();
    if (!is_valid_utf8(rel) || rel.find('\\') != std::string::npos)
        c.raw = percent_encoded_path(rel);
    c.file = file;
    c.video = is_video(c.path);
    if (!c.video) {
        if (const auto size = picture_size(file)) {
            c.width = size->width;
            c.height = size->height;
        }
    }
    // One look, the link not followed: what the set-aside will find again.
    const auto info = link_info(file);
    if (!info || !*info || !(*info)->regular)
        return std::nullopt;
    c.found = **info;
    c.size = c.found.size;
    auto hash = file_fingerprint(file);
    if (!hash)
        return std::nullopt;
    c.hash = std::move(*hash);
    c.dated = dated_key(c.path);
    return c;
}

namespace {

// ---- what the last search found ----

// One file of a group of the last search.
struct FoundFile {
    std::uint64_t place = 0; // place_key of its components below the backup folder
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t modified_nanos = 0;
    std::uint32_t group = 0; // the group's index in the search's answer
};

struct FoundGroups {
    fs::path root;
    std::vector<FoundFile> files; // by place
};

std::mutex& found_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const FoundGroups>& found_groups() {
    static std::shared_ptr<const FoundGroups> last;
    return last;
}

// A place below the backup folder as a number: its components as the file system holds them, "/"
// between them. Two places may share one; a file is told apart by its device and inode as well.
std::uint64_t place_key(const std::vector<std::string>& parts, const std::string& name) {
    std::string joined;
    for (const std::string& part : parts) {
        joined += part;
        joined += '/';
    }
    joined += name;
    return std::hash<std::string>{}(joined);
}

// What the last search of `root` found; null when it searched another folder, or none was made.
std::shared_ptr<const FoundGroups> last_found(const fs::path& root) {
    std::lock_guard lock(found_mutex());
    const auto& last = found_groups();
    if (!last || last->root != root)
        return nullptr;
    return last;
}

// The files of the last search at a place: those of that place key.
std::pair<std::vector<FoundFile>::const_iterator, std::vector<FoundFile>::const_iterator>
found_at(const FoundGroups& found, std::uint64_t place) {
    return std::equal_range(found.files.begin(), found.files.end(), FoundFile{place},
                            [](const FoundFile& a, const FoundFile& b) { return a.place < b.place; });
}

// ---- resolve ----

Result<std::uint64_t> read_u64(const json& v, std::string_view expected_kind) {
    const auto value = json_as_u64(v);
    if (value)
        return *value;
    if (value.error().negative)
        return fail(fmt::format("invalid value: {}, expected {}", json_value_text(v), expected_kind));
    return tl::unexpected(json_type_error(v, expected_kind));
}

Result<Candidate> decode_candidate(const json& v) {
    if (!v.is_object())
        return tl::unexpected(json_type_error(v, "struct Candidate"));
    Candidate c;
    for (const char* key : {"path", "size", "width", "height", "hash", "dated"}) {
        const auto it = v.find(key);
        if (it == v.end())
            return fail(fmt::format("missing field `{}`", key));
        const std::string_view name(key);
        if (name == "path" || name == "hash") {
            const auto text = json_as_text(*it);
            if (!text)
                return tl::unexpected(json_type_error(*it, "a string"));
            (name == "path" ? c.path : c.hash) = *text;
        } else if (name == "dated") {
            const auto flag = json_as_flag(*it);
            if (!flag)
                return tl::unexpected(json_type_error(*it, "a boolean"));
            c.dated = *flag;
        } else if (name == "size") {
            ASSIGN_OR_RETURN(c.size, read_u64(*it, "u64"));
        } else {
            ASSIGN_OR_RETURN(const std::uint64_t n, read_u64(*it, "u32"));
            if (n > std::numeric_limits<std::uint32_t>::max())
                return fail(fmt::format("invalid value: {}, expected u32", json_value_text(*it)));
            (name == "width" ? c.width : c.height) = static_cast<std::uint32_t>(n);
        }
    }
    if (const auto it = v.find("k"); it != v.end()) {
        const auto text = json_as_text(*it);
        if (!text)
            return tl::unexpected(json_type_error(*it, "a string"));
        c.raw = *text;
    }
    ASSIGN_OR_RETURN(c.thumb, read_seen_thumbnail(v));
    c.video = is_video(c.path);
    return c;
}

struct Resolution {
    std::vector<Candidate> files;
    std::uint64_t keep = 0;
};

Result<std::vector<Resolution>> decode_resolutions(const json& args) {
    if (!args.is_object())
        return tl::unexpected(json_type_error(args, "struct ResolveArgs"));
    const auto it = args.find("groups");
    if (it == args.end())
        return fail("missing field `groups`");
    if (!it->is_array())
        return tl::unexpected(json_type_error(*it, "a sequence"));
    std::vector<Resolution> out;
    for (const json& item : *it) {
        if (!item.is_object())
            return tl::unexpected(json_type_error(item, "struct Resolution"));
        Resolution r;
        const auto files = item.find("files");
        if (files == item.end())
            return fail("missing field `files`");
        if (!files->is_array())
            return tl::unexpected(json_type_error(*files, "a sequence"));
        for (const json& f : *files) {
            ASSIGN_OR_RETURN(Candidate c, decode_candidate(f));
            r.files.push_back(std::move(c));
        }
        const auto keep = item.find("keep");
        if (keep == item.end())
            return fail("missing field `keep`");
        ASSIGN_OR_RETURN(r.keep, read_u64(*keep, "u64"));
        out.push_back(std::move(r));
    }
    return out;
}

// The components of a percent-encoded relative path, "/" between them; nothing when it does not decode.
std::optional<std::vector<std::string>> raw_parts(std::string_view raw) {
    const auto bytes = percent_decoded(raw);
    if (!bytes)
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = bytes->find('/', start);
        parts.push_back(bytes->substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// The components of the file a candidate's "k" names, as the file system holds them. "k" must name
// the very file its `path` names: read back as a key (invalid bytes as U+FFFD, "\\" as "/") it gives
// `path` exactly, so a key can never point a group at a file of another name or folder.
Result<std::vector<std::string>> raw_key_parts(const Candidate& c) {
    const auto refuse = [&](const std::string& reason) -> Result<std::vector<std::string>> {
        return fail(msgf("chemin refusé : {} ({})", "path refused: {} ({})", shown_key(c.path), reason));
    };
    auto parts = raw_parts(c.raw);
    if (!parts)
        return refuse(msg("clé illisible", "unreadable key"));
    std::string read_back;
    for (const std::string& part : *parts) {
        if (!read_back.empty())
            read_back += '/';
        read_back += lossy_utf8(part);
    }
    std::replace(read_back.begin(), read_back.end(), '\\', '/');
    if (read_back != c.path)
        return refuse(msgf("sa clé « k » désigne un autre fichier : {}", "its key “k” names another file: {}",
                           shown_key(read_back)));
    return std::move(*parts);
}

bool same_file(const FileInfo& a, const FileInfo& b) {
    return a.device == b.device && a.inode == b.inode;
}

// The place a candidate names, its folder held: by its real bytes when it carries them, else by its
// key. Several files can read as one key (a name with a "\\" and the folders its text reads as, a
// name that is not UTF-8 and one holding U+FFFD where its bytes are invalid): when the key itself
// names a regular file, "k" must name that very file, else the entry is refused, so that the one is
// never taken for the other.
Result<HeldPlace> candidate_place(const RealDir& backup, const Candidate& c) {
    if (c.raw.empty())
        return hold_key_place(backup, c.path);
    ASSIGN_OR_RETURN(std::vector<std::string> parts, raw_key_parts(c));
    ASSIGN_OR_RETURN(HeldPlace place, hold_place(backup, std::move(parts), c.path));
    if (const auto by_key = hold_key(backup, c.path)) {
        const auto by_raw = place.folder.info(place.name);
        if (!by_raw || by_raw->link || !by_raw->regular || !same_file(*by_raw, by_key->info))
            return fail(msgf("chemin refusé : {} ({})", "path refused: {} ({})", shown_key(c.path),
                             msg("son chemin et sa clé « k » désignent deux fichiers différents",
                                 "its path and its key “k” name two different files")));
    }
    return place;
}

// The file a candidate names, reached through held folders (see candidate_place).
Result<HeldFile> hold_candidate(const RealDir& backup, const Candidate& c) {
    ASSIGN_OR_RETURN(HeldPlace place, candidate_place(backup, c));
    return hold_file(std::move(place), c.path);
}

// The extension of a file name with its ".", or empty (the same rule as name_stem).
std::string extension_of(const std::string& name) {
    const std::string_view stem = name_stem(name);
    return name.substr(stem.size());
}

} // namespace

json candidate_json(const Candidate& c) {
    json j = json::object();
    j["dated"] = c.dated;
    j["hash"] = c.hash;
    j["height"] = c.height;
    if (!c.raw.empty())
        j["k"] = c.raw;
    j["path"] = c.path;
    j["size"] = c.size;
    write_seen_thumbnail(j, c.thumb);
    j["width"] = c.width;
    return j;
}

json group_json(const DuplicateGroup& g) {
    json j = json::object();
    json files = json::array();
    for (const Candidate& c : g.files)
        files.push_back(candidate_json(c));
    j["files"] = std::move(files);
    j["identical"] = g.identical;
    j["keep"] = 0;
    j["name"] = g.name;
    j["reclaimable"] = g.reclaimable;
    if (g.uncompared)
        j["uncompared"] = true;
    return j;
}

std::string duplicate_name_key(std::string_view file_name) {
    const std::string name = is_valid_utf8(file_name) ? std::string(file_name) : lossy_utf8(file_name);
    std::string_view stem = name_stem(name);
    re2::StringPiece input(stem.data(), stem.size());
    re2::StringPiece match;
    if (copy_suffix_regex().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1))
        stem = stem.substr(0, static_cast<std::size_t>(match.data() - stem.data()));
    return lower_unicode(stem);
}

bool has_copy_suffix(std::string_view file_name) {
    const std::string name = is_valid_utf8(file_name) ? std::string(file_name) : lossy_utf8(file_name);
    return duplicate_name_key(name) != lower_unicode(name_stem(name));
}

bool dated_key(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = key.find('/', start);
        parts.push_back(
            key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts.size() >= 3 && is_ascii_digits(parts[0], 4) && is_ascii_digits(parts[1], 2);
}

std::string proportion_key(const Candidate& c) {
    if (c.video)
        return "video";
    if (c.width == 0 || c.height == 0)
        return "photo";
    return fmt::format("{:.2f}", static_cast<double>(c.width) / static_cast<double>(c.height));
}

std::vector<DuplicateGroup> group_candidates(std::vector<Candidate> candidates, const std::atomic<bool>& stop,
                                             std::atomic<bool>* cut) {
    return group_candidates(std::move(candidates), CompareGate([&stop] { return !stop.load(); }), cut);
}

std::vector<DuplicateGroup> group_candidates(std::vector<Candidate> candidates, const CompareGate& go_on,
                                             std::atomic<bool>* cut) {
    std::map<std::string, std::vector<Candidate>> by_proportion;
    for (Candidate& c : candidates) {
        const std::string key = proportion_key(c);
        by_proportion[key].push_back(std::move(c));
    }
    std::vector<DuplicateGroup> groups;
    for (auto& [key, set] : by_proportion) {
        std::map<std::string, std::vector<Candidate>> months;
        std::vector<Candidate> undated;
        for (Candidate& c : set) {
            if (c.dated)
                months[month_of(c.path)].push_back(std::move(c));
            else
                undated.push_back(std::move(c));
        }
        std::vector<Candidate> leftover;
        for (Candidate& u : undated) {
            std::vector<Candidate>* best = nullptr;
            double best_ratio = std::numeric_limits<double>::infinity();
            for (auto& [month, members] : months)
                for (const Candidate& m : members)
                    if (const double r = size_ratio(u.size, m.size); r < best_ratio) {
                        best_ratio = r;
                        best = &members;
                    }
            if (best != nullptr && best_ratio <= kUndatedRatio)
                best->push_back(std::move(u));
            else
                leftover.push_back(std::move(u));
        }
        std::vector<std::vector<Candidate>> clusters;
        for (auto& [month, members] : months)
            clusters.push_back(std::move(members));
        if (!leftover.empty())
            clusters.push_back(std::move(leftover));
        for (auto& cluster : clusters)
            for (auto& run : size_runs(std::move(cluster)))
                if (run.size() >= 2)
                    groups.push_back(make_group(std::move(run), go_on, cut));
    }
    return groups;
}

std::vector<DuplicateGroup> group_duplicates(const fs::path& root, const std::vector<fs::path>& files,
                                             JobState& job, std::atomic<bool>* cut,
                                             const CandidateReader& read) {
    std::vector<Candidate> candidates;
    for (const fs::path& file : files) {
        if (!enter_item(job)) {
            if (cut != nullptr)
                cut->store(true);
            continue;
        }
        if (auto c = read(root, file))
            candidates.push_back(std::move(*c));
    }
    return group_candidates(std::move(candidates), job.stop, cut);
}

json duplicates_find(tbb::task_arena& arena, JobState& job, const fs::path& root,
                     const CandidateReader& read) {
    job.set_status(msg("Liste des fichiers…", "Listing files…"));
    bool listing_cut = false;
    const std::vector<fs::path> files = media_list(root, job, &listing_cut);

    // The name keys on the pool, then the files of each key in listing order; only the keys that
    // several files share keep their paths.
    std::vector<std::string> keys(files.size());
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i != range.end(); ++i)
                                  keys[i] = duplicate_name_key(files[i].filename().native());
                          });
    });
    std::unordered_map<std::string_view, std::size_t> slot_of;
    slot_of.reserve(files.size());
    std::vector<std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto [it, added] = slot_of.try_emplace(keys[i], by_name.size());
        if (added)
            by_name.emplace_back();
        by_name[it->second].push_back(i);
    }
    std::vector<std::vector<fs::path>> shared_files;
    std::uint64_t compared = 0;
    for (const auto& group : by_name)
        if (group.size() >= 2) {
            std::vector<fs::path>& paths = shared_files.emplace_back();
            for (const std::size_t i : group)
                paths.push_back(files[i]);
            compared += group.size();
        }
    std::vector<const std::vector<fs::path>*> shared;
    for (const auto& paths : shared_files)
        shared.push_back(&paths);
    job.total.store(compared);
    if (listing_cut)
        // The stop cut the listing: the files are only those listed before it, and none is compared.
        job.set_status(
            msgf("Liste arrêtée : sur {} avant l'arrêt, {}", "Listing stopped: out of {} before the stop, {}",
                 counted(files.size(), "fichier listé", "fichiers listés", "file listed", "files listed"),
                 msgn(compared, "{} porte un nom déjà vu ailleurs.", "{} portent un nom déjà vu ailleurs.",
                      "{} shares a name seen elsewhere.", "{} share a name seen elsewhere.",
                      format_count(compared))));
    else
        job.set_status(
            msgf("Sur {}, {}", "Out of {}, {}", counted(files.size(), "fichier", "fichiers", "file", "files"),
                 msgn(compared, "{} porte un nom déjà vu ailleurs et est comparé :",
                      "{} portent un nom déjà vu ailleurs et sont comparés :",
                      "{} shares a name seen elsewhere and is compared:",
                      "{} share a name seen elsewhere and are compared:", format_count(compared))));

    // Whether the stop left a file unread or a comparison unfinished: decided from the work, so a stop
    // that comes once everything was compared leaves a whole search.
    std::atomic<bool> cut{listing_cut};
    std::vector<std::vector<DuplicateGroup>> found(shared.size());
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, shared.size(), 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t i = range.begin(); i != range.end(); ++i)
                    found[i] = group_duplicates(root, *shared[i], job, &cut, read);
            },
            tbb::simple_partitioner());
    });
    std::vector<DuplicateGroup> groups;
    for (auto& list : found)
        for (auto& g : list)
            groups.push_back(std::move(g));
    sort_groups_by_reclaimable(groups);
    remember_found_groups(root, groups);
    // The thumbnails of the files offered, as a set-aside judges them before removing one.
    for (DuplicateGroup& g : groups)
        for (Candidate& c : g.files)
            c.thumb = SeenThumbnail{true, thumbnail_size(root, c.file)};

    json out = json::array();
    for (const DuplicateGroup& g : groups)
        out.push_back(group_json(g));
    json result = json::object();
    result["groups"] = std::move(out);
    if (cut.load())
        result["stopped"] = true;
    return result;
}

void remember_found_groups(const fs::path& root, const std::vector<DuplicateGroup>& groups) {
    auto found = std::make_shared<FoundGroups>();
    found->root = root;
    std::size_t count = 0;
    for (const DuplicateGroup& g : groups)
        count += g.files.size();
    found->files.reserve(count);
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const Candidate& c : groups[g].files) {
            std::vector<std::string> parts;
            for (const fs::path& part : c.file.lexically_relative(root))
                if (!part.empty() && part != ".")
                    parts.push_back(part.native());
            if (parts.empty() || parts.front() == "..")
                continue;
            const std::string name = std::move(parts.back());
            parts.pop_back();
            FoundFile f;
            f.place = place_key(parts, name);
            f.size = c.found.size;
            f.modified_seconds = c.found.modified_seconds;
            f.modified_nanos = c.found.modified_nanos;
            f.device = c.found.device;
            f.inode = c.found.inode;
            f.group = static_cast<std::uint32_t>(g);
            found->files.push_back(f);
        }
    std::sort(found->files.begin(), found->files.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.place < b.place; });
    found->files.shrink_to_fit();
    std::lock_guard lock(found_mutex());
    found_groups() = std::move(found);
}

namespace {

// The entry of the held folder, `name` or one of the free names a move may give in its place, that is
// a regular file of this size and fingerprint.
std::optional<std::string> find_copy(const RealDir& folder, const std::string& name, std::uint64_t size,
                                     const std::string& hash) {
    const auto names = folder.names();
    if (!names)
        return std::nullopt;
    for (const std::string& entry : *names) {
        if (!is_free_name_for(entry, name))
            continue;
        const auto opened = folder.open_for_reading(entry);
        if (!opened || opened->size != size)
            continue;
        const auto fingerprint = opened_fingerprint(*opened);
        if (fingerprint && *fingerprint == hash)
            return entry;
    }
    return std::nullopt;
}

// Whether a copy of `c` lies where a removal from `place` puts it: under `_doublons`, its folders,
// its name or a free name in its place, with the size and fingerprint the search saw.
bool found_aside(const RealDir& backup, const HeldPlace& place, const Candidate& c) {
    std::vector<std::string> parts = place.parts;
    parts.insert(parts.begin(), "_doublons");
    const auto folder = backup.enter(parts, RealDir::Missing::fail);
    return folder && find_copy(*folder, place.name, c.size, c.hash).has_value();
}

// Whether the copy that belongs at `place` is absent from it and found aside: set aside by an earlier
// run that was cut short.
bool set_aside_before(const RealDir& backup, const HeldPlace& place, const Candidate& c) {
    return !place.folder.has(place.name) && found_aside(backup, place, c);
}

// The file of the last search at a place, in `group` when one is given: the entry `now` when the file
// is there (its device and inode), any at the place when it is not (null). Null when the search did not
// find it there.
const FoundFile* found_file(const FoundGroups* found, const std::vector<std::string>& parts,
                            const std::string& name, const FileInfo* now,
                            std::optional<std::uint32_t> group = std::nullopt) {
    if (found == nullptr)
        return nullptr;
    const auto [first, last] = found_at(*found, place_key(parts, name));
    for (auto it = first; it != last; ++it) {
        if (now != nullptr && (it->device != now->device || it->inode != now->inode))
            continue;
        if (group && it->group != *group)
            continue;
        return &*it;
    }
    return nullptr;
}

// Whether the file reached was modified since the search read it.
bool modified_since(const FoundFile& found, const FileInfo& now) {
    return found.modified_seconds != now.modified_seconds || found.modified_nanos != now.modified_nanos;
}

// A group met again after a run killed once it had relocated the kept copy: the kept copy has left
// its key and lies, under the name a relocation gives it, in the folder of a dated copy (known by its
// size and fingerprint). Its new thumbnail is made when missing and its old one goes unless another
// file of the backup has it, as the run would have done. Answers the backup key it lies at now.
std::optional<std::string> finish_relocation(const RealDir& backup, ThumbnailOwners& owners,
                                             const fs::path& root, const Resolution& r,
                                             const FoundGroups* found) {
    const Candidate& kept = r.files[r.keep];
    if (dated_key(kept.path))
        return std::nullopt;
    const auto old_place = candidate_place(backup, kept);
    if (!old_place || old_place->folder.has(old_place->name))
        return std::nullopt;
    // Both places of a group of the last search.
    const FoundFile* kept_found = found_file(found, old_place->parts, old_place->name, nullptr);
    if (kept_found == nullptr)
        return std::nullopt;
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const Candidate& f = r.files[i];
        if (i == r.keep || !dated_key(f.path))
            continue;
        const auto place = candidate_place(backup, f);
        // A relocation follows the removal of this dated copy: without it set aside, the kept copy
        // left its key some other way, and the dated copy found is only itself.
        if (!place || !found_file(found, place->parts, place->name, nullptr, kept_found->group) ||
            !found_aside(backup, *place, f))
            continue;
        const std::string name = std::string(name_stem(place->name)) + extension_of(old_place->name);
        const auto found = find_copy(place->folder, name, kept.size, kept.hash);
        if (!found)
            continue;
        const fs::path new_file = place->folder.path() / *found;
        make_thumbnail(root, new_file, media_kind(kept.path), nullptr,
                       ExistingThumbnail::replaced_unless_owned);
        delete_unused_thumbnail(
            backup, owners, old_place->parts, old_place->name,
            thumbnail_judged(backup, owners, old_place->parts, old_place->name, kept.thumb));
        return relative_slash_path(new_file, root);
    }
    return std::nullopt;
}

} // namespace

Result<json> duplicates_resolve(JobState& job, const fs::path& root, const json& args) {
    ASSIGN_OR_RETURN(const std::vector<Resolution> resolutions, decode_resolutions(args));
    // What a run cut by a kill left taken aside goes first; this run's folders are noted as it goes.
    const AsideRun aside_run;
    job.total.store(resolutions.size());
    // The counts beside it are groups, the first number those handled.
    job.set_status(
        msg("Mise à l'écart des doublons, groupes traités :", "Setting duplicates aside, groups handled:"));
    std::uint64_t handled = 0;
    std::uint64_t moved = 0;
    std::uint64_t bytes = 0;
    std::uint64_t relocated = 0;
    std::uint64_t not_as_found = 0; // files that were not the ones the search saw, left alone
    const auto skipped = [&](const std::string& why) { job.log(msgf("Ignoré : {}", "Skipped: {}", why)); };
    // Each file left alone is counted, a refused path included.
    const auto refused = [&](const std::string& why) {
        ++not_as_found;
        skipped(why);
    };
    const auto changed = [&](const Candidate& c, std::uint64_t was, std::uint64_t now) {
        refused(msgf("{} a changé depuis la recherche ({} → {} octets)",
                     "{} changed since the search ({} → {} bytes)", shown_key(c.path), was, now));
    };
    const auto modified = [&](const Candidate& c) {
        refused(msgf("{} a été modifié depuis la recherche", "{} was modified since the search",
                     shown_key(c.path)));
    };
    // What the last search of this folder found: only its files move, each in its own group.
    const std::shared_ptr<const FoundGroups> found = last_found(root);
    const auto not_found = [&](const Candidate& c) {
        refused(found ? msgf("{} n'est pas dans ce groupe d'après la dernière recherche",
                             "{} is not in this group according to the last search", shown_key(c.path))
                      : msgf("{} : aucune recherche de ce dossier depuis le démarrage du programme, relancez "
                             "la recherche",
                             "{}: no search of this folder since the program started, run the search again",
                             shown_key(c.path)));
    };
    // The thumbnails the run left because their names held other files than the ones judged.
    ThumbnailOwners owners;
    owners.stop = &job.stop;
    const auto say_thumbnails_left = [&] {
        for (const std::string& key : owners.thumbnails_left)
            job.log(thumbnail_left_line(key));
    };
    const auto result = [&] {
        json out = json::object();
        out["bytes"] = bytes;
        out["handled"] = handled;
        out["moved"] = moved;
        out["relocated"] = relocated;
        out["skipped"] = not_as_found;
        if (!owners.thumbnails_left.empty())
            out["thumbnailsLeft"] = owners.thumbnails_left.size();
        return out;
    };
    // Every key is reached below this one descriptor of the backup folder, each of its folders held
    // open without following links, and every move acts on those held folders.
    const auto backup = hold_backup(root);
    if (!backup) {
        job.log(msgf("Impossible d'ouvrir {} : {}", "Could not open {}: {}", path_text(root),
                     backup.error().message));
        return result();
    }
    // The thumbnails' owners (`owners`), each month read once for the whole run.

    for (const Resolution& r : resolutions) {
        if (!enter_item(job))
            break;
        ++handled;
        if (r.keep >= r.files.size())
            continue;
        const Candidate& kept = r.files[r.keep];
        auto kept_file = hold_candidate(*backup, kept);
        if (!kept_file) {
            if (const auto now = finish_relocation(*backup, owners, root, r, found.get()))
                job.log(msgf("Copie gardée déjà déplacée : {} → {}", "Kept copy already moved: {} → {}",
                             shown_key(kept.path), *now));
            else
                refused(kept_file.error().message);
            continue;
        }
        // The kept copy is what stays: when it is not the file the search saw, nothing moves.
        if (kept_file->info.size != kept.size) {
            changed(kept, kept.size, kept_file->info.size);
            continue;
        }
        const FoundFile* kept_found =
            found_file(found.get(), kept_file->parts, kept_file->name, &kept_file->info);
        if (kept_found == nullptr) {
            not_found(kept);
            continue;
        }
        if (kept_found->size != kept_file->info.size) {
            changed(kept, kept_found->size, kept_file->info.size);
            continue;
        }
        if (modified_since(*kept_found, kept_file->info)) {
            modified(kept);
            continue;
        }
        std::optional<HeldPlace> target; // the dated place the kept copy moves to, its folder held
        for (std::size_t i = 0; i < r.files.size(); ++i) {
            if (i == r.keep)
                continue;
            const Candidate& f = r.files[i];
            const bool becomes_target = !target && !dated_key(kept.path) && dated_key(f.path);
            auto file = hold_candidate(*backup, f);
            if (!file) {
                // Set aside by a run cut short before it went on: what it would have done next is done.
                auto place = candidate_place(*backup, f);
                if (place && found_file(found.get(), place->parts, place->name, nullptr, kept_found->group) &&
                    set_aside_before(*backup, *place, f)) {
                    delete_unused_thumbnail(
                        *backup, owners, place->parts, place->name,
                        thumbnail_judged(*backup, owners, place->parts, place->name, f.thumb));
                    job.log(msgf("Doublon déjà retiré : {} → {}/", "Duplicate already removed: {} → {}/",
                                 shown_key(f.path), "_doublons"));
                    if (becomes_target)
                        target = std::move(*place);
                } else {
                    refused(file.error().message);
                }
                continue;
            }
            if (same_file(file->info, kept_file->info))
                continue;
            if (file->info.size != f.size) {
                changed(f, f.size, file->info.size);
                continue;
            }
            const FoundFile* file_found =
                found_file(found.get(), file->parts, file->name, &file->info, kept_found->group);
            if (file_found == nullptr) {
                not_found(f);
                continue;
            }
            if (file_found->size != file->info.size) {
                changed(f, file_found->size, file->info.size);
                continue;
            }
            if (modified_since(*file_found, file->info)) {
                modified(f);
                continue;
            }
            auto aside = move_to_service_folder(*backup, owners, *file, f.size, "_doublons", f.thumb);
            if (!aside) {
                job.log(msgf("Impossible de déplacer {} : {}", "Could not move {}: {}", shown_key(f.path),
                             aside.error().message));
                continue;
            }
            if (!aside->placed) {
                if (aside->seen.present && aside->seen.size != f.size)
                    changed(f, f.size, aside->seen.size);
                else
                    refused(msgf("{} n'est plus le fichier vu par la recherche",
                                 "{} is no longer the file the search saw", shown_key(f.path)));
                continue;
            }
            bytes += f.size;
            ++moved;
            job.log(msgf("Doublon retiré : {} → {}/", "Duplicate removed: {} → {}/", shown_key(f.path),
                         "_doublons"));
            if (becomes_target)
                target = HeldPlace{std::move(file->folder), std::move(file->name), std::move(file->parts)};
        }
        if (!target)
            continue;
        // The kept copy takes the dated folder and the stem of the copy it replaces, keeps its own
        // extension, and never replaces a file; it moves only while its name still holds the file
        // the search saw.
        if (!look_again(*kept_file, kept.size).same)
            continue;
        const std::string name = std::string(name_stem(target->name)) + extension_of(kept_file->name);
        const std::optional<FileInfo> thumbnail =
            thumbnail_judged(*backup, owners, kept_file->parts, kept_file->name, kept.thumb);
        auto placed = move_to_free_name(kept_file->folder, kept_file->name, target->folder, name);
        if (!placed)
            continue;
        note_thumbnail_owner(owners, target->parts, *placed);
        const fs::path new_file = target->folder.path() / *placed;
        // The new thumbnail first, whatever a stop says meanwhile (it ends the run after this
        // group), and only then the old one goes, unless another file still has it. A run killed
        // anywhere in between is finished by a run over the same group (finish_relocation).
        make_thumbnail(root, new_file, media_kind(kept.path), nullptr,
                       ExistingThumbnail::replaced_unless_owned);
        delete_unused_thumbnail(*backup, owners, kept_file->parts, kept_file->name, thumbnail);
        job.log(msgf("Copie gardée déplacée : {} → {}", "Kept copy moved: {} → {}", shown_key(kept.path),
                     relative_slash_path(new_file, root)));
        ++relocated;
    }
    say_thumbnails_left();
    json out = result();
    add_stop_members(out, false, handled, resolutions.size());
    return out;
}

} // namespace velmora
