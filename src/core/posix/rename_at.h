// The no-replace rename of core/fs.h on folder descriptors, shared by the file helpers and RealDir.
#pragma once

#include "core/result.h"

namespace velmora {

// Renames `from` (relative to the folder `from_dir`, or AT_FDCWD) to `to` (relative to `to_dir`)
// without replacing an existing entry: renameat2 RENAME_NOREPLACE, else a hard link and an unlink,
// else a look before a plain rename on file systems that have neither. The error is the OS text.
Result<void> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

} // namespace velmora
