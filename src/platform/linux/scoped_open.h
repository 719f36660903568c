// Opening a file of the asset scope for the two file servers (the asset:// scheme and the loopback
// media server), once and by descriptor.
//
// A scope folder is found as the asset scope always found it: a leading part of the asked path whose
// real path (links resolved) is one of the allowed folders. That leading part is opened first and its
// real path read from the open descriptor, so the folder checked is the folder held. Everything
// beneath it is then opened from that descriptor in one step that follows no link at all, so a folder
// swapped for a link while the answer is being prepared can never lead outside the folder: there is
// no second look-up by name after the check.
#pragma once

#include "core/fd.h"

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

namespace velmora {

class AssetScope;

struct ScopedFile {
    ScopedFd fd;
    std::uint64_t size = 0;
};

enum class ScopeRefusal {
    outside,   // below no allowed folder, or a link beneath one
    not_found, // missing, or not a regular file
};

enum class BeneathWalk {
    automatic,     // openat2 where the kernel has it, else one component at a time
    per_component, // one component at a time (the older kernels' way; also for tests)
};

// Opens the regular file at `relative` (components separated by '/', no "." or "..", no empty
// component) beneath the open folder `dirfd`, following no link in any component; a link is
// refused as `outside`. Never blocks on a FIFO or a device. Any thread.
tl::expected<ScopedFile, ScopeRefusal> open_beneath(int dirfd, std::string_view relative,
                                                    BeneathWalk walk = BeneathWalk::automatic);

// Opens the regular file at the absolute `path` for reading when it lies below an allowed folder of
// `scope`, with no link beneath that folder. Any thread.
tl::expected<ScopedFile, ScopeRefusal> open_in_scope(const AssetScope& scope, std::string_view path,
                                                     BeneathWalk walk = BeneathWalk::automatic);

} // namespace velmora
