// What the file system holding a folder offers: its space and its kind.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <filesystem>

namespace velmora {

struct VolumeSpace {
    std::uint64_t free = 0;     // bytes this user may still write
    std::uint64_t capacity = 0; // size of the volume, saturating at the largest 64-bit value
};

// The space of the volume that holds the path (statvfs); the error is the operating system's text.
Result<VolumeSpace> volume_space(const std::filesystem::path& path);

// True when the volume that holds the path is a FAT file system (FAT12/16/32: files below 4 GiB only).
// False when it is another kind or cannot be queried.
bool volume_is_fat(const std::filesystem::path& path);

// Which mounted file system holds a folder: its device number and the file-system id that statfs
// gives. An empty folder that stands where a drive is mounted answers the disk that holds the folder,
// not the drive's.
struct VolumeIdentity {
    std::uint64_t device = 0;
    std::uint64_t id = 0;
    bool operator==(const VolumeIdentity&) const = default;
};

// The identity of the file system that holds the path (links followed); the error is the operating
// system's text.
Result<VolumeIdentity> volume_identity(const std::filesystem::path& path);

} // namespace velmora
