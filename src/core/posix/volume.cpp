// POSIX side of core/volume.h.
#include "core/volume.h"

#include "core/fs.h"

#include <cerrno>
#include <limits>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace velmora {

namespace {

// A product past the uint64 range is clamped to its maximum instead of wrapping to a small number.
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
    // Block counts are in f_frsize units; a zero fragment size falls back to f_bsize.
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    // Free space counts the blocks open to unprivileged users (f_bavail), so it can be less than
    // the truly free blocks.
    return VolumeSpace{saturating_product(st.f_bavail, unit), saturating_product(st.f_blocks, unit)};
}

// Any statfs failure answers false.
bool volume_is_fat(const std::filesystem::path& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0)
        return false;
    return static_cast<unsigned long>(st.f_type) == kFatMagic;
}

// Pairs the path's device number with its file system id; a failure of either call returns the OS
// error text.
Result<VolumeIdentity> volume_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(os_error_text(errno));
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0)
        return fail(os_error_text(errno));
    // The two fsid halves are joined high-first, e.g. val[0]=1 and val[1]=2 give 0x200000001.
    const auto low = static_cast<std::uint32_t>(fs.f_fsid.__val[0]);
    const auto high = static_cast<std::uint32_t>(fs.f_fsid.__val[1]);
    return VolumeIdentity{static_cast<std::uint64_t>(st.st_dev), (std::uint64_t{high} << 32) | low};
}

} // namespace velmora
