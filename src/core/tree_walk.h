// The depth-first walk of a folder tree that the backup walks are built on. Each folder is held open
// while it is listed and every entry is asked for by its name inside it, never by its whole path, so
// a file costs the listing and, when asked, one size query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora {

// One regular file of the tree.
struct TreeFile {
    std::string_view rel;   // the native text of its path relative to the root, "/" between names
    std::string_view name;  // its own name, the last part of `rel`
    std::uint64_t size = 0; // with TreeWalk::sizes: its size, 0 when it cannot be read
};

// How many entries of one folder are read between two looks at TreeWalk::go_on.
inline constexpr std::size_t kTreeWalkGateEntries = 256;

struct TreeWalk {
    // Whether an entry directly under the root is left out, with everything below it; none when empty.
    std::function<bool(std::string_view name)> skip_top;
    bool sizes = false;
    // Asked before each folder is listed (the root first) and again after every
    // kTreeWalkGateEntries entries read within a folder; false ends the whole walk there: a job's
    // stop and pause gate, so a long walk answers within that many entries, however many files one
    // folder holds. None when empty.
    std::function<bool()> go_on;
    // A folder left out wherever it is met, with everything below it: the one of this device and inode
    // (a folder to import from that holds the backup folder). None when not set.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> skip_folder;
    // Called for each thing the walk had to pass over without reading it: a root or a folder that
    // cannot be opened or listed, a listing cut by a read error, an entry whose type cannot be read,
    // a folder whose full path is too long to enter. A walk that never calls it listed the whole tree
    // (links, loops and the folders left out on purpose aside). None when empty.
    std::function<void()> on_unread;
};

// Calls `on_file` for every regular file below `root`, depth first in the order the file system
// lists each folder (no sorting). The root is followed when it is a link; links inside the tree are
// neither followed nor reported, nor are FIFOs, sockets and devices. A folder that is one of those
// being walked (a bind mount of a parent) is not entered again, so the walk cannot loop. Unreadable
// entries and folders are skipped; a root that is missing, unreadable or whose text holds a NUL gives
// nothing. The callers reach each file by its full path: a folder whose full path the system would
// refuse (PATH_MAX bytes or more) is not entered, and a file with such a path has size 0. Any thread.
void walk_tree(const std::filesystem::path& root, const TreeWalk& how,
               const std::function<void(const TreeFile&)>& on_file);

} // namespace velmora
