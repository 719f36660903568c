/*
 * Keeps the folders the web view may read and judges paths against them. add_folder stores each
 * folder once, made absolute, normalised by text, resolved through its links when it exists, and
 * stripped of trailing separators. allows and covers first refuse relative paths and paths with
 * "..", then turn the path into a real path in their own ways and hand it to holds. holds compares
 * that real path, component by component, with each stored folder under the mutex. folders returns
 * a copy of the list.
 */
#include "app/asset_scope.h"

#include "core/fs.h"

#include <algorithm>

namespace velmora {

namespace {

// True when `path` equals `folder` or lies below it, components compared whole.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Walks the folder's components beside the path's. With folder /a/b, the path /a/bc stops at
    // "bc" != "b" and is refused, while /a/b/c matches every folder component and is accepted.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty())
            continue; // a trailing separator
        if (p == path.end() || *p != *f)
            return false;
    }
    return true;
}

// An absolute path that never climbs with "..": the only kind judged further.
bool plain_absolute(const std::filesystem::path& path) {
    if (!path.is_absolute())
        return false;
    return std::none_of(path.begin(), path.end(),
                        [](const std::filesystem::path& part) { return part == ".."; });
}

} // namespace

Result<void> AssetScope::add_folder(const std::filesystem::path& folder) {
    if (folder.empty())
        return fail(os_error_text(ENOENT));
    std::error_code ec;
    // A relative folder is made absolute against the working folder before normalising, so
    // "x/../y" becomes <cwd>/y.
    std::filesystem::path normal = std::filesystem::absolute(folder, ec).lexically_normal();
    if (ec)
        return fail(os_error_text(ec));
    // canonical fails on a missing folder; the text-normalised path is then kept as it is.
    if (auto real = std::filesystem::canonical(normal, ec); !ec)
        normal = real;
    std::string text = normal.string();
    // The root "/" keeps its one separator; "/photos/" becomes "/photos", so the duplicate check
    // below compares like with like.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    normal = text;
    std::lock_guard lock(m_mutex);
    if (std::find(m_folders.begin(), m_folders.end(), normal) == m_folders.end())
        m_folders.push_back(normal);
    return {};
}

bool AssetScope::allows(const std::filesystem::path& path) const {
    if (!plain_absolute(path))
        return false;
    std::error_code ec;
    // canonical needs the path to exist and resolves every link, so the file type check looks at
    // the target: a link to a regular file passes, a directory or FIFO does not.
    auto real = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_regular_file(real, ec))
        return false;
    return holds(real);
}

bool AssetScope::covers(const std::filesystem::path& path) const {
    if (!plain_absolute(path))
        return false;
    // Links and names are looked up (lstat, readlink), never opened.
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(path, ec);
    // Only a name that is truly absent is judged by its folder. A dangling link is seen by
    // symlink_status and refused. For example, a missing /allowed/new.jpg is judged as
    // canonical(/allowed)/new.jpg.
    if (ec) {
        std::error_code missing;
        if (std::filesystem::symlink_status(path, missing).type() != std::filesystem::file_type::not_found ||
            !path.has_filename())
            return false;
        real = std::filesystem::canonical(path.parent_path(), ec);
        if (ec)
            return false;
        real /= path.filename();
    }
    return holds(real);
}

bool AssetScope::holds(const std::filesystem::path& real) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_folders.begin(), m_folders.end(),
                       [&](const std::filesystem::path& folder) { return is_within(real, folder); });
}

std::vector<std::filesystem::path> AssetScope::folders() const {
    std::lock_guard lock(m_mutex);
    return m_folders;
}

} // namespace velmora
