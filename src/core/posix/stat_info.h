// One stat() answer as the FileInfo record of core/fs.h, shared by the file helpers and RealDir.
#pragma once

#include "core/fs.h"

#include <sys/stat.h>

namespace velmora {

inline FileInfo file_info_of(const struct stat& st) {
    FileInfo info;
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    info.modified_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    info.directory = S_ISDIR(st.st_mode);
    info.regular = S_ISREG(st.st_mode);
    info.link = S_ISLNK(st.st_mode);
    return info;
}

} // namespace velmora
