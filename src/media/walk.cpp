#include "media/walk.h"
#include "core/real_dir.h"
#include "core/text.h"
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

bool is_service_entry(std::string_view name, Thumbs thumbs) {
    if (thumbs == Thumbs::no_service_folders)
        return false;
    const std::string text = lossy_utf8(name);
    if (ascii_iequal(text, kDuplicatesFolder) || ascii_iequal(text, kDamagedFolder))
        return true;
    return thumbs == Thumbs::dropped && ascii_iequal(text, kThumbFolder);
}

// Calls `on_file(full path, native text of the path relative to the root)` for every regular file
// below `dir`, depth first in listing order; links are neither followed nor reported; unreadable
// entries are skipped. `rel` is the folder's own relative text ("" for the root): names are
// joined to it with "/", as path concatenation does, without building a path per entry. `descent`
// holds the identities of the folders being walked, from the root down to `dir`: a folder that is
// already one of them is not entered again (a bind mount of a parent, or a name the system reads
// shorter than it is), so no walk can loop.
template <class OnFile>
void walk_texts(const fs::path& dir, const std::string& rel, Thumbs thumbs, OnFile& on_file,
                std::vector<FolderId>& descent) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return;
    std::string entry_rel;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return;
        const fs::directory_entry& entry = *it;
        // The listing's path is the folder joined with the entry's name: its last component.
        const std::string& full = entry.path().native();
        const std::size_t slash = full.rfind('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view(full) : std::string_view(full).substr(slash + 1);
        if (rel.empty() && is_service_entry(name, thumbs))
            continue;
        // The entry's type comes from the listing itself where the file system gives it (no stat per
        // entry); links are told apart first, so the type asked next is the entry's own.
        std::error_code type_ec;
        if (entry.is_symlink(type_ec) || type_ec)
            continue;
        entry_rel.assign(rel);
        if (!entry_rel.empty())
            entry_rel += '/';
        entry_rel += name;
        if (entry.is_directory(type_ec)) {
            const std::optional<FolderId> id = folder_id(entry.path());
            if (!id || std::find(descent.begin(), descent.end(), *id) != descent.end())
                continue;
            descent.push_back(*id);
            walk_texts(entry.path(), entry_rel, thumbs, on_file, descent);
            descent.pop_back();
        } else if (!type_ec && entry.is_regular_file(type_ec) && !type_ec) {
            on_file(entry.path(), entry_rel);
        }
    }
    // An error on the last increment leaves the iterator at its end: the folder is done either way.
}

// The walk from the root. A root whose text holds a NUL character names another folder than it
// says (the system reads it up to the NUL): nothing is listed.
template <class OnFile> void walk_root(const fs::path& root, Thumbs thumbs, OnFile& on_file) {
    if (!check_path_text(root.native(), "root"))
        return;
    std::error_code ec;
    std::vector<FolderId> descent;
    const fs::path real = fs::canonical(root, ec);
    if (const std::optional<FolderId> id = folder_id(ec ? root : real))
        descent.push_back(*id);
    walk_texts(root, std::string(), thumbs, on_file, descent);
}

// The same walk with the relative path as a path object.
void walk_folder(const fs::path& dir, Thumbs thumbs,
                 const std::function<void(const fs::path&, const fs::path&)>& on_file) {
    auto with_path = [&](const fs::path& full, const std::string& rel) { on_file(full, fs::path(rel)); };
    walk_root(dir, thumbs, with_path);
}

bool ends_with_part(const fs::path& file) {
    return path_text(file.filename()).ends_with(".part");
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
    walk_folder(root, Thumbs::dropped, [&](const fs::path& full, const fs::path&) { out.push_back(full); });
    return out;
}

std::vector<fs::path> list_mirror_files(const fs::path& root) {
    std::vector<fs::path> out;
    walk_folder(root, Thumbs::walked, [&](const fs::path& full, const fs::path&) {
        if (!ends_with_part(full))
            out.push_back(full);
    });
    return out;
}

std::vector<std::string> list_mirror_texts(const fs::path& root) {
    std::vector<std::string> out;
    auto keep = [&](const fs::path&, const std::string& rel) {
        if (!rel.ends_with(".part"))
            out.push_back(rel);
    };
    walk_root(root, Thumbs::walked, keep);
    return out;
}

std::vector<std::string> list_tree_texts(const fs::path& root) {
    std::vector<std::string> out;
    auto keep = [&](const fs::path&, const std::string& rel) { out.push_back(rel); };
    walk_root(root, Thumbs::no_service_folders, keep);
    return out;
}

std::vector<fs::path> list_library_files(const fs::path& root) {
    std::vector<fs::path> out;
    walk_folder(root, Thumbs::dropped, [&](const fs::path&, const fs::path& rel) {
        std::string name = path_text(rel.filename());
        if (is_photo(name) || is_video(name))
            out.push_back(rel);
    });
    return out;
}

std::vector<std::string> list_library_texts(const fs::path& root) {
    std::vector<std::string> out;
    auto keep = [&](const fs::path&, const std::string& rel) {
        // The kinds read an ASCII extension after the last ".": the raw name answers as its text would.
        const std::size_t slash = rel.rfind('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
        if (is_photo(name) || is_video(name))
            out.push_back(rel);
    };
    walk_root(root, Thumbs::dropped, keep);
    return out;
}

std::string relative_slash_path(const fs::path& file, const fs::path& root) {
    auto file_parts = significant_components(file);
    auto root_parts = significant_components(root);
    std::string text;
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
    for (char& c : text)
        if (c == '\\')
            c = '/';
    return text;
}

std::string month_key(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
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
    int month = (parts[1][0] - '0') * 10 + (parts[1][1] - '0');
    if (month < 1 || month > 12)
        return {};
    return std::string(parts[0]) + "-" + std::string(parts[1]);
}

} // namespace velmora
