#include "media/aside_journal.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "core/fs.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "media/thumbnails.h"
#include "settings/folders.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartAsidePrefix = ".velmora-";
constexpr std::string_view kPartAsideSuffix = ".part";
// The journals one clean-up reads.
constexpr std::size_t kJournalsRead = 64;

bool lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string random_hex() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

// The runs under way in the process; a clean-up waits for none and does nothing while there is one.
struct LiveRuns {
    std::mutex mutex;
    std::size_t count = 0;
};

LiveRuns& live_runs() {
    static LiveRuns runs;
    return runs;
}

// The innermost run of this thread.
thread_local AsideRun* current_run = nullptr;

fs::path journal_dir() {
    return data_dir() / "aside-folders";
}

// A journal's fields are bytes of any kind: '%', tabs, line feeds and other control bytes are written
// as %XX, and so is '/' inside a folder name.
std::string escaped(std::string_view text, bool slash) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%' || (slash && c == '/'))
            out += fmt::format("%{:02X}", byte);
        else
            out += c;
    }
    return out;
}

std::string_view kind_word(AsideKind kind) {
    return kind == AsideKind::thumbnail ? "thumbnail" : "part";
}

// One line of a journal: the kind, the backup folder, the folder's components.
std::string journal_line(const fs::path& root, const std::vector<std::string>& parts, AsideKind kind) {
    std::string line(kind_word(kind));
    line += '\t';
    line += escaped(root.native(), false);
    line += '\t';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            line += '/';
        line += escaped(parts[i], true);
    }
    line += '\n';
    return line;
}

struct Noted {
    AsideKind kind = AsideKind::thumbnail;
    fs::path root;
    std::vector<std::string> parts;
    auto operator<=>(const Noted&) const = default;
};

// The line read back; nothing for a line that no run wrote (cut by the kill, or not ours).
std::optional<Noted> parse_line(std::string_view line) {
    const std::size_t first = line.find('\t');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos)
        return std::nullopt;
    Noted noted;
    const std::string_view kind = line.substr(0, first);
    if (kind == kind_word(AsideKind::thumbnail))
        noted.kind = AsideKind::thumbnail;
    else if (kind == kind_word(AsideKind::part))
        noted.kind = AsideKind::part;
    else
        return std::nullopt;
    const auto root = percent_decoded(line.substr(first + 1, second - first - 1));
    if (!root || root->empty() || root->front() != '/' || root->find('\0') != std::string::npos)
        return std::nullopt;
    noted.root = *root;
    std::string_view rest = line.substr(second + 1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const auto part = percent_decoded(rest.substr(0, slash));
        if (!part || part->empty() || *part == "." || *part == ".." ||
            part->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
            return std::nullopt;
        noted.parts.push_back(*part);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
        if (rest.empty())
            return std::nullopt;
    }
    return noted;
}

enum class Looked { done, later };

Looked clean_folder(const Noted& noted, std::uint64_t& removed) {
    // Thumbnails live below "vignettes" alone: a journal naming another folder for them is not ours.
    if (noted.kind == AsideKind::thumbnail && (noted.parts.empty() || noted.parts.front() != "vignettes"))
        return Looked::done;
    auto held = RealDir::open(noted.root, {}, RealDir::Missing::fail);
    if (!held)
        return Looked::later;
    RealDir folder = std::move(*held);
    for (std::size_t i = 0; i < noted.parts.size(); ++i) {
        const std::string& part = noted.parts[i];
        const auto found = folder.find(part);
        if (!found)
            return Looked::later;
        // The backup folder without its first folder may be the empty mount point of an unplugged
        // drive: looked at again later.
        if (!*found && i == 0)
            return Looked::later;
        // Nothing there, or a link or a file in the folder's place: nothing of ours to look at.
        if (!*found || (*found)->link || !(*found)->directory)
            return Looked::done;
        auto next = folder.enter({part}, RealDir::Missing::fail);
        if (!next)
            return Looked::later;
        folder = std::move(*next);
    }
    if (noted.kind == AsideKind::part) {
        const auto gone =
            folder.remove_regular_files([](const std::string& name) { return is_part_aside_name(name); });
        if (!gone)
            return Looked::later;
        removed += *gone;
        return Looked::done;
    }
    const std::optional<std::uint64_t> gone = remove_private_thumbnail_names(folder);
    if (!gone)
        return Looked::later;
    removed += *gone;
    return Looked::done;
}

// Looks at the folders one journal names; whether they were all looked at.
Looked clean_journal(const fs::path& file, std::uint64_t& removed) {
    const OwnFileText read = read_own_file(file, kAsideJournalBytes);
    if (read.error)
        return Looked::later;
    if (!read.text)
        return Looked::done; // gone meanwhile, or not a journal of ours (a FIFO, past the bound)
    if (read.text->empty()) {
        // A run's, made an instant ago and not locked yet; or one a kill cut before its first line,
        // which names nothing: removed once it is a minute old.
        const auto info = link_info(file);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (info && *info && now - (*info)->modified_seconds > 60)
            return Looked::done;
        return Looked::later;
    }
    std::set<Noted> folders;
    std::string_view text = *read.text;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            break; // the last line was cut
        if (auto noted = parse_line(text.substr(0, end)))
            folders.insert(std::move(*noted));
        text.remove_prefix(end + 1);
    }
    Looked all = Looked::done;
    for (const Noted& noted : folders)
        if (clean_folder(noted, removed) == Looked::later)
            all = Looked::later;
    return all;
}

} // namespace

std::string part_aside_name() {
    return fmt::format("{}{}{}", kPartAsidePrefix, random_hex(), kPartAsideSuffix);
}

bool is_part_aside_name(std::string_view name) {
    if (name.size() != kPartAsidePrefix.size() + 16 + kPartAsideSuffix.size() ||
        !name.starts_with(kPartAsidePrefix) || !name.ends_with(kPartAsideSuffix))
        return false;
    return lower_hex(name.substr(kPartAsidePrefix.size(), 16));
}

AsideRun::AsideRun(Leftovers leftovers) {
    if (leftovers == Leftovers::remove)
        (void)remove_aside_leftovers();
    {
        LiveRuns& runs = live_runs();
        std::lock_guard lock(runs.mutex);
        ++runs.count;
    }
    m_file = journal_dir() / random_hex();
    m_outer = current_run;
    current_run = this;
}

AsideRun::~AsideRun() {
    if (current_run == this)
        current_run = m_outer;
    // Removed while still held: no clean-up takes it for a cut run's.
    if (m_journal)
        remove_quietly(m_file);
    m_journal.reset();
    LiveRuns& runs = live_runs();
    std::lock_guard lock(runs.mutex);
    --runs.count;
}

void AsideRun::note(const std::string& line) {
    if (m_bytes + line.size() > kAsideJournalBytes || !m_noted.insert(line).second)
        return;
    if (!m_journal) {
        if (!ensure_data_dir() || !create_dirs(journal_dir(), 0700))
            return;
        auto made = LockedRecordFile::create(m_file);
        if (!made)
            return;
        m_journal.emplace(std::move(*made));
    }
    if (m_journal->append(line))
        m_bytes += line.size();
}

std::unique_ptr<AsideRun> note_aside_folder(const fs::path& root, const std::vector<std::string>& parts,
                                            AsideKind kind) {
    const std::string line = journal_line(root, parts, kind);
    if (current_run != nullptr) {
        current_run->note(line);
        return nullptr;
    }
    auto run = std::make_unique<AsideRun>(AsideRun::Leftovers::keep);
    run->note(line);
    return run;
}

std::uint64_t remove_aside_leftovers() {
    LiveRuns& runs = live_runs();
    std::lock_guard lock(runs.mutex);
    if (runs.count > 0)
        return 0;
    std::vector<fs::path> journals;
    std::error_code ec;
    for (fs::directory_iterator it(journal_dir(), ec), end;
         !ec && it != end && journals.size() < kJournalsRead; it.increment(ec))
        journals.push_back(it->path());
    std::uint64_t removed = 0;
    for (const fs::path& file : journals)
        if (!record_file_held(file) && clean_journal(file, removed) == Looked::done)
            remove_quietly(file);
    return removed;
}

} // namespace velmora
