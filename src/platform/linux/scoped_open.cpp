#include "platform/linux/scoped_open.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

    // Each leading folder of the path, shortest first, whose real path is an allowed folder; a
    // refusal beneath one may still be an answer beneath a longer one (an allowed folder reached
    // through a link of another).
    std::optional<ScopeRefusal> refusal;
    std::string prefix;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            prefix += '/';
            prefix += parts[k - 1];
        }
        char real[PATH_MAX];
        if (::realpath(prefix.empty() ? "/" : prefix.c_str(), real) == nullptr)
            return tl::unexpected(refusal.value_or(ScopeRefusal::not_found));
        if (std::find(folders.begin(), folders.end(), std::string(real)) == folders.end())
            continue;
        // The allowed folder is opened by its own real path, never again through the asked one.
        ScopedFd dir(::open(real, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0)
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
