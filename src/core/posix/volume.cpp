// POSIX side of core/volume.h.
#include "core/volume.h"

#include "core/fs.h"

#include <cerrno>
#include <limits>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace velmora {

namespace {

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// The kernel's magic number of the msdos and vfat file systems.
constexpr unsigned long kFatMagic = 0x4d44;

} // namespace

Result<VolumeSpace> volume_space(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return fail(os_error_text(errno));
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return VolumeSpace{saturating_product(st.f_bavail, unit), saturating_product(st.f_blocks, unit)};
}

bool volume_is_fat(const std::filesystem::path& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0)
        return false;
    return static_cast<unsigned long>(st.f_type) == kFatMagic;
}

} // namespace velmora
