// The walks of the backup folder, the backup key and the month key.
//
// The walks are depth first in the order the file system lists each folder (no sorting), never
// follow a symbolic link found inside the tree (the root itself is followed), and return regular
// files only. Directly under the root (and only there) the service entries `vignettes`, `_doublons`
// and `_corrompus` are matched without regard to ASCII case and dropped with everything below them,
// as each walk says. Unreadable entries are skipped silently; a missing or unreadable root gives an
// empty list. None of them fails. Any thread; they keep no state.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree_walk.h"

namespace velmora {

// Every regular file under the root as a full path; `vignettes`, `_doublons`, `_corrompus` dropped
// at depth 1; `.part` files included. Used by the tools, the face scan and the thumbnail count.
std::vector<std::filesystem::path> list_media_tree(const std::filesystem::path& root);

// The same, asking `go_on` before each folder is listed and every kTreeWalkGateEntries entries
// within one (a job's stop and pause gate): when it answers false the walk ends there with the
// files found so far.
std::vector<std::filesystem::path> list_media_tree_gated(const std::filesystem::path& root,
                                                         const std::function<bool()>& go_on);

// list_media_tree_gated (list_media_tree when `go_on` is empty), and whether the listing is whole:
// false when the root or any folder or entry below it could not be read (TreeWalk::on_unread) or
// `go_on` ended the walk. Only a whole listing tells that a file is not in the tree.
struct MediaListing {
    std::vector<std::filesystem::path> files;
    bool whole = true;
};
MediaListing list_media_tree_checked(const std::filesystem::path& root,
                                     const std::function<bool()>& go_on = {});

// Every regular file under the root as a full path for the second-drive copy: `_doublons` and
// `_corrompus` dropped at depth 1, `vignettes` kept, names ending with ".part" (exact case) dropped.
std::vector<std::filesystem::path> list_mirror_files(const std::filesystem::path& root);

// The same files as list_mirror_files, in the same order, as the native texts of their relative
// paths ("/" between components): the names exactly as the file system holds them.
std::vector<std::string> list_mirror_texts(const std::filesystem::path& root);

// The same, asking `go_on` as list_media_tree_gated does.
std::vector<std::string> list_mirror_texts_gated(const std::filesystem::path& root,
                                                 const std::function<bool()>& go_on);

// Every regular file under the root, no folder dropped, as native relative texts (the mirror side).
std::vector<std::string> list_tree_texts(const std::filesystem::path& root);

// The photos and videos under the root (by file name), as paths relative to the root;
// `vignettes`, `_doublons`, `_corrompus` dropped at depth 1. Used by the gallery and the coverage.
std::vector<std::filesystem::path> list_library_files(const std::filesystem::path& root);

// The same files as list_library_files, in the same order, as the native texts of their relative
// paths ("/" between components), without a path object per file: for listings of many files.
std::vector<std::string> list_library_texts(const std::filesystem::path& root);

// The same files as list_library_texts, in the same order, handed over one by one (TreeFile, no
// size asked): for a caller that keeps the texts its own way, without a string per file.
void walk_library_texts(const std::filesystem::path& root,
                        const std::function<void(const TreeFile&)>& on_file);

// The same files as list_library_texts, in the same order, each with its size (TreeFile), asked by
// name inside its open folder: for the coverage scan.
void walk_library_files(const std::filesystem::path& root,
                        const std::function<void(const TreeFile&)>& on_file);

// The backup key: `file` relative to `root` (whole components compared), or the whole of `file`
// when it does not lie under `root`; as UTF-8 text (invalid bytes become U+FFFD) with every "\"
// written as "/". Touches no file.
std::string relative_slash_path(const std::filesystem::path& file, const std::filesystem::path& root);

// "YYYY-MM" when the key has exactly three components ("/" or "\" separate; empty and "."
// components do not count), the first four ASCII digits and the second two ASCII digits from 01 to
// 12; otherwise the empty text. 2023/07/a.jpg gives 2023-07.
std::string month_key(std::string_view backup_key);

} // namespace velmora
