/*
 * Lists the backup tree by driving walk_tree with a TreeWalk whose skip_top callback drops chosen
 * service folders directly under the root. Results are then filtered by name (media extension,
 * ".part" suffix) and returned as full paths, relative paths or texts. Thumbs picks which
 * top-level folders are skipped: all three, only the two set-aside ones, or none. The gated and
 * checked variants also pass a go_on gate, and the checked one records in a shared MediaListing
 * whether a read failed or the gate stopped the walk. relative_slash_path and month_key build keys
 * from path text alone, without touching the disk.
 */
#include "media/walk.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/tree_walk.h"
#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "media/kinds.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kThumbFolder = "vignettes";
constexpr std::string_view kDuplicatesFolder = "_doublons";
constexpr std::string_view kDamagedFolder = "_corrompus";

// What the walk drops directly under the root: every service folder, the two set-aside folders only,
// or nothing.
enum class Thumbs { dropped, walked, no_service_folders };

// The name is made lossy UTF-8 before the ASCII case-blind compare. So "_Doublons" matches under
// both dropped and walked, while "Vignettes" matches only under dropped.
bool is_service_entry(std::string_view name, Thumbs thumbs) {
    if (thumbs == Thumbs::no_service_folders)
        return false;
    const std::string text = lossy_utf8(name);
    if (ascii_iequal(text, kDuplicatesFolder) || ascii_iequal(text, kDamagedFolder))
        return true;
    return thumbs == Thumbs::dropped && ascii_iequal(text, kThumbFolder);
}

// The walk from the root (core/tree_walk.h), with the service entries that `thumbs` names dropped
// directly under it. `on_file` gets each regular file's TreeFile.
template <class OnFile> void walk_root(const fs::path& root, Thumbs thumbs, bool sizes, OnFile&& on_file) {
    TreeWalk how;
    // For no_service_folders no skip_top is set at all, so walk_tree has no predicate to ask and
    // every top-level entry is walked.
    if (thumbs != Thumbs::no_service_folders)
        how.skip_top = [thumbs](std::string_view name) { return is_service_entry(name, thumbs); };
    how.sizes = sizes;
    walk_tree(root, how, std::function<void(const TreeFile&)>(std::forward<OnFile>(on_file)));
}

// The same walk with the full path as a path object.
void walk_folder(const fs::path& dir, Thumbs thumbs, const std::function<void(fs::path)>& on_file) {
    // file.rel is relative to the walked root, so joining it to dir rebuilds the full path.
    walk_root(dir, thumbs, false, [&](const TreeFile& file) { on_file(dir / fs::path(file.rel)); });
}

// The kinds read an ASCII extension after the last ".": the raw name answers as its text would.
bool is_media_name(std::string_view name) {
    return is_photo(name) || is_video(name);
}

// The components of a path that matter for prefix removal: empty and "." components are left out.
std::vector<fs::path> significant_components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (c.empty() || c == ".")
            continue;
        out.push_back(c);
    }
    return out;
}

} // namespace

std::vector<fs::path> list_media_tree(const fs::path& root) {
    std::vector<fs::path> out;
    walk_folder(root, Thumbs::dropped, [&](fs::path full) { out.push_back(std::move(full)); });
    return out;
}

MediaListing list_media_tree_checked(const fs::path& root, const std::function<bool()>& go_on) {
    TreeWalk how;
    how.skip_top = [](std::string_view name) { return is_service_entry(name, Thumbs::dropped); };
    MediaListing listing;
    // With an empty go_on, how.go_on stays unset and the walk is never gated. Otherwise, the first
    // false answer also marks the listing as not whole.
    if (go_on)
        how.go_on = [&] {
            if (go_on())
                return true;
            listing.whole = false;
            return false;
        };
    // An unread folder or entry only clears whole; files found elsewhere are still collected.
    how.on_unread = [&] { listing.whole = false; };
    // These lambdas capture listing by reference, which is safe because listing is returned only
    // after walk_tree has finished.
    walk_tree(root, how, [&](const TreeFile& file) { listing.files.push_back(root / fs::path(file.rel)); });
    return listing;
}

std::vector<fs::path> list_media_tree_gated(const fs::path& root, const std::function<bool()>& go_on) {
    return list_media_tree_checked(root, go_on).files;
}

std::vector<fs::path> list_mirror_files(const fs::path& root) {
    std::vector<fs::path> out;
    walk_root(root, Thumbs::walked, false, [&](const TreeFile& file) {
        // The ".part" test is an exact-case suffix match, so "clip.PART" is kept.
        if (!file.rel.ends_with(".part"))
            out.push_back(root / fs::path(file.rel));
    });
    return out;
}

std::vector<std::string> list_mirror_texts(const fs::path& root) {
    std::vector<std::string> out;
    walk_root(root, Thumbs::walked, false, [&](const TreeFile& file) {
        if (!file.rel.ends_with(".part"))
            out.emplace_back(file.rel);
    });
    return out;
}

std::vector<std::string> list_mirror_texts_gated(const fs::path& root, const std::function<bool()>& go_on) {
    TreeWalk how;
    how.skip_top = [](std::string_view name) { return is_service_entry(name, Thumbs::walked); };
    how.go_on = go_on;
    std::vector<std::string> out;
    walk_tree(root, how, [&](const TreeFile& file) {
        if (!file.rel.ends_with(".part"))
            out.emplace_back(file.rel);
    });
    return out;
}

std::vector<std::string> list_tree_texts(const fs::path& root) {
    std::vector<std::string> out;
    walk_root(root, Thumbs::no_service_folders, false,
              [&](const TreeFile& file) { out.emplace_back(file.rel); });
    return out;
}

std::vector<fs::path> list_library_files(const fs::path& root) {
    std::vector<fs::path> out;
    walk_root(root, Thumbs::dropped, false, [&](const TreeFile& file) {
        // The media test looks only at the final name, and the result stays relative to root
        // without being joined to it.
        if (is_media_name(file.name))
            out.emplace_back(file.rel);
    });
    return out;
}

std::vector<std::string> list_library_texts(const fs::path& root) {
    std::vector<std::string> out;
    walk_library_texts(root, [&](const TreeFile& file) { out.emplace_back(file.rel); });
    return out;
}

void walk_library_texts(const fs::path& root, const std::function<void(const TreeFile&)>& on_file) {
    walk_root(root, Thumbs::dropped, false, [&](const TreeFile& file) {
        if (is_media_name(file.name))
            on_file(file);
    });
}

void walk_library_files(const fs::path& root, const std::function<void(const TreeFile&)>& on_file) {
    // Only this walk asks walk_tree for sizes (true); every other walk passes false.
    walk_root(root, Thumbs::dropped, true, [&](const TreeFile& file) {
        if (is_media_name(file.name))
            on_file(file);
    });
}

std::string relative_slash_path(const fs::path& file, const fs::path& root) {
    auto file_parts = significant_components(file);
    auto root_parts = significant_components(root);
    std::string text;
    // Components are compared whole. Root "/a/b" against file "/a/bc/x" compares "b" with "bc",
    // finds them unequal, and keeps the whole file text. A trailing slash or "./" in either path
    // adds no component, so root "./m/" still strips "m" from "m/2023/07/a.jpg", leaving
    // "2023/07/a.jpg".
    bool under = root_parts.size() <= file_parts.size() &&
                 std::equal(root_parts.begin(), root_parts.end(), file_parts.begin());
    if (under) {
        fs::path rest;
        for (std::size_t i = root_parts.size(); i < file_parts.size(); ++i)
            rest /= file_parts[i];
        text = path_text(rest);
    } else {
        text = path_text(file);
    }
    // This runs after path_text, so on POSIX a backslash inside a file name also becomes "/".
    for (char& c : text)
        if (c == '\\')
            c = '/';
    return text;
}

std::string month_key(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs to i == size so the last component is flushed. "2023//07/a.jpg" yields the
    // parts 2023, 07, a.jpg.
    for (std::size_t i = 0; i <= key.size(); ++i) {
        if (i == key.size() || key[i] == '/' || key[i] == '\\') {
            std::string_view part = key.substr(start, i - start);
            if (!part.empty() && part != ".")
                parts.push_back(part);
            start = i + 1;
        }
    }
    if (parts.size() != 3 || !is_ascii_digits(parts[0], 4) || !is_ascii_digits(parts[1], 2))
        return {};
    // Two digits give the month: "07" gives 0*10+7 = 7, which is kept, while "13" is rejected. The
    // parts are returned verbatim, so "2023-07" keeps its leading zero.
    int month = (parts[1][0] - '0') * 10 + (parts[1][1] - '0');
    if (month < 1 || month > 12)
        return {};
    return std::string(parts[0]) + "-" + std::string(parts[1]);
}

} // namespace velmora
