// POSIX side of core/tree_walk.h: open folder descriptors, readdir and fstatat.
#include "core/tree_walk.h"

#include "core/real_dir.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora {

namespace {

struct Walker {
    const TreeWalk& how;
    const std::function<void(const TreeFile&)>& on_file;
    std::size_t root_length = 0; // the root's text and the separator after it
    std::vector<FolderId> descent;
    std::string rel;
    bool ended = false; // go_on said no

    bool path_fits() const { return root_length + rel.size() < PATH_MAX; }
    void unread() const {
        if (how.on_unread)
            how.on_unread();
    }
};

FolderId id_of(const struct stat& st) {
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Lists the open folder `fd` (taken over) whose relative text is w.rel.
void walk_folder(Walker& w, int fd, bool top) {
    if (w.ended || (w.how.go_on && !w.how.go_on())) {
        w.ended = true;
        ::close(fd);
        return;
    }
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        w.unread();
        return;
    }
    const int dir_fd = ::dirfd(dir.get());
    const std::size_t base = w.rel.size();
    std::size_t read = 0;
    // A read error ends the folder's listing, as its end does (and is told).
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                w.unread();
            break;
        }
        // A folder of many thousand files is a long listing: the gate is asked within it too.
        if (++read % kTreeWalkGateEntries == 0 && w.how.go_on && !w.how.go_on()) {
            w.ended = true;
            return;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (top && w.how.skip_top && w.how.skip_top(name))
            continue;
        // The type comes from the listing where the file system gives it; else from the entry
        // itself, a link not followed.
        unsigned char type = entry->d_type;
        struct stat st {};
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                w.unread();
                continue;
            }
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type != DT_DIR && type != DT_REG)
            continue;
        w.rel.resize(base);
        if (base != 0)
            w.rel += '/';
        w.rel += name;
        if (type == DT_DIR) {
            if (!w.path_fits()) {
                w.unread();
                continue;
            }
            const int sub =
                ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (sub < 0) {
                // A link put in the folder's place since it was listed is not followed, nor missed.
                if (errno != ELOOP && errno != ENOTDIR)
                    w.unread();
                continue;
            }
            struct stat sub_st {};
            if (::fstat(sub, &sub_st) != 0) {
                ::close(sub);
                w.unread();
                continue;
            }
            if (std::find(w.descent.begin(), w.descent.end(), id_of(sub_st)) != w.descent.end() ||
                (w.how.skip_folder &&
                 *w.how.skip_folder == std::pair{id_of(sub_st).device, id_of(sub_st).inode})) {
                ::close(sub);
                continue;
            }
            w.descent.push_back(id_of(sub_st));
            walk_folder(w, sub, false);
            w.descent.pop_back();
            if (w.ended)
                return;
            continue;
        }
        TreeFile file{w.rel, std::string_view(w.rel).substr(w.rel.size() - name.size()), 0};
        if (w.how.sizes && w.path_fits()) {
            if (have_stat || ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                file.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        }
        w.on_file(file);
    }
}

} // namespace

void walk_tree(const std::filesystem::path& root, const TreeWalk& how,
               const std::function<void(const TreeFile&)>& on_file) {
    Walker w{how, on_file, 0, {}, {}};
    if (!check_path_text(root.native(), "root")) {
        w.unread();
        return;
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        w.unread();
        return;
    }
    const std::string& text = root.native();
    w.root_length = text.size() + (text.ends_with('/') ? 0 : 1);
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        w.descent.push_back(id_of(st));
    walk_folder(w, fd, true);
}

} // namespace velmora
