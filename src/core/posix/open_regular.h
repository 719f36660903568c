// The one opener of files named from outside, shared by core/real_dir.h and core/fs.h.
#pragma once

#include "core/real_dir.h"

namespace velmora {

// What open_regular found: the file, or the operating system's errno, or a file that is not a
// regular one (error stays 0).
struct RegularOpen {
    OpenFile file;
    int error = 0;
    bool not_regular = false;
    bool ok() const { return error == 0 && !not_regular; }
};

// Opens the path (links followed) for reading without waiting, so a FIFO or a device never blocks,
// keeps it only when the opened descriptor is a regular file, then clears O_NONBLOCK for the reads.
RegularOpen open_regular(const char* path);

// The same for `path` below the folder open as `dir` (AT_FDCWD for the current folder); with
// `follow` false a link at the last component is not followed and gives ELOOP.
RegularOpen open_regular_at(int dir, const char* path, bool follow);

} // namespace velmora
