// The checks and moves of the tools that act on backup keys sent back by the interface: a key is
// joined to the backup folder only after every check, and a file is moved aside into a service
// folder or renamed without ever replacing another file.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The file a backup key from the interface names, after every check: the key is not empty and not
// ".", holds no NUL, is relative (no leading "/" or "\", no drive prefix), has no ".." component
// ("/" and "\" both separate), does not start in a service folder (vignettes, _doublons, _corrompus
// in any case), and leads through real folders (no symbolic link) to a regular file that lies inside
// the backup folder once both are made canonical. The refusal is "chemin refusé : {}" /
// "path refused: {}" with the key and the reason.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view key);

// The key as it may be shown: NUL and other control characters made visible.
std::string shown_key(std::string_view key);

// The components of a key, "/" and "\" both separating; empty and "." components dropped.
std::vector<std::string> key_components(std::string_view key);

// Renames `file` into `folder` as `name`, or as the first free "stem_N.ext" (N from 1) when that name
// is taken; never replaces a file. Answers the new path.
Result<std::filesystem::path> rename_to_free_name(const std::filesystem::path& file,
                                                  const std::filesystem::path& folder,
                                                  const std::string& name);

// Moves the file that `key` names to root/`service`/key (its folders entered or made without following
// links), under a free name when that one is taken, and deletes its thumbnail. Answers the new path.
Result<std::filesystem::path> move_to_service_folder(const std::filesystem::path& root,
                                                     const std::filesystem::path& file, std::string_view key,
                                                     const std::string& service);

} // namespace velmora
