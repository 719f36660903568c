#include "platform/linux/scoped_open.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/asset_scope.h"

namespace velmora {

namespace {

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK; // a FIFO never blocks the open

std::vector<std::string_view> split_components(std::string_view relative) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t slash = relative.find('/');
        out.push_back(relative.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        relative.remove_prefix(slash + 1);
    }
    return out;
}

bool components_plain(const std::vector<std::string_view>& parts) {
    return std::none_of(parts.begin(), parts.end(), [](std::string_view part) {
        return part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos;
    });
}

ScopeRefusal refusal_for(int code) {
    // A link met on the way (ELOOP), or a way out of the folder (EXDEV).
    return code == ELOOP || code == EXDEV ? ScopeRefusal::outside : ScopeRefusal::not_found;
}

tl::expected<ScopedFile, ScopeRefusal> regular_file(ScopedFd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return tl::unexpected(ScopeRefusal::not_found);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return ScopedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// -1 with errno set; ENOSYS where the kernel has no openat2 (before 5.6) or a filter refuses it.
int open_with_openat2(int dirfd, const std::string& relative) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(kFileFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    int tries = 0;
    do {
        fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
        // EAGAIN: a rename or a mount raced the walk; the kernel asks for another try.
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 8)));
    return static_cast<int>(fd);
}

tl::expected<ScopedFile, ScopeRefusal> open_per_component(int dirfd,
                                                          const std::vector<std::string_view>& parts) {
    ScopedFd current;
    int at = dirfd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int code = errno;
            struct stat st {};
            // O_DIRECTORY may say ENOTDIR before O_NOFOLLOW says ELOOP: a link is still a link.
            if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return tl::unexpected(ScopeRefusal::outside);
            return tl::unexpected(refusal_for(code));
        }
        current = ScopedFd(next);
        at = next;
    }
    const std::string last(parts.back());
    const int fd = ::openat(at, last.c_str(), kFileFlags | O_NOFOLLOW);
    if (fd < 0)
        return tl::unexpected(refusal_for(errno));
    return regular_file(ScopedFd(fd));
}

// The path of the open folder as the system names it (links resolved): the target of its entry in
// /proc/self/fd, read from the descriptor, not looked up again by name.
std::optional<std::string> held_folder_path(int fd) {
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target[0] != '/')
        return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

} // namespace

tl::expected<ScopedFile, ScopeRefusal> open_beneath(int dirfd, std::string_view relative, BeneathWalk walk) {
    const std::vector<std::string_view> parts = split_components(relative);
    if (!components_plain(parts))
        return tl::unexpected(ScopeRefusal::outside);
    if (walk == BeneathWalk::automatic) {
        const int fd = open_with_openat2(dirfd, std::string(relative));
        if (fd >= 0)
            return regular_file(ScopedFd(fd));
        if (errno != ENOSYS && errno != EPERM)
            return tl::unexpected(refusal_for(errno));
    }
    return open_per_component(dirfd, parts);
}

tl::expected<ScopedFile, ScopeRefusal> open_in_scope(const AssetScope& scope, std::string_view path,
                                                     BeneathWalk walk) {
    if (path.size() < 2 || path.front() != '/')
        return tl::unexpected(ScopeRefusal::outside);
    const std::vector<std::string_view> parts = split_components(path.substr(1));
    if (!components_plain(parts))
        return tl::unexpected(ScopeRefusal::outside);
    std::vector<std::string> folders;
    for (const auto& folder : scope.folders())
        folders.push_back(folder.string());

    // Each leading folder of the path, shortest first, opened and held; when the folder held is an
    // allowed one (its path as the system names the open folder, links resolved), the rest is opened
    // beneath that very descriptor, never by a name looked at before. A refusal beneath one may still
    // be an answer beneath a longer one (an allowed folder reached through a link of another).
    std::optional<ScopeRefusal> refusal;
    std::string prefix;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            prefix += '/';
            prefix += parts[k - 1];
        }
        ScopedFd dir(::open(prefix.empty() ? "/" : prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0)
            return tl::unexpected(refusal.value_or(ScopeRefusal::not_found));
        const std::optional<std::string> real = held_folder_path(dir.get());
        if (!real || std::find(folders.begin(), folders.end(), *real) == folders.end())
            continue;
        std::string rest;
        for (std::size_t i = k; i < parts.size(); ++i) {
            if (i > k)
                rest += '/';
            rest += parts[i];
        }
        auto file = open_beneath(dir.get(), rest, walk);
        if (file)
            return file;
        if (!refusal || file.error() == ScopeRefusal::not_found)
            refusal = file.error();
    }
    return tl::unexpected(refusal.value_or(ScopeRefusal::outside));
}

} // namespace velmora
