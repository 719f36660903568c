// The run-time allow list of folders the web view may read through the asset protocol.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <mutex>
#include <vector>

namespace velmora {

// Starts empty and only grows. Any thread.
class AssetScope {
  public:
    // Allows the folder and everything below it. The folder is made absolute and normalised by
    // text (".", ".." and repeated separators) and, when it exists, resolved through its links.
    // Adding a folder twice changes nothing.
    Result<void> add_folder(const std::filesystem::path& folder);

    // True when the path names an existing regular file whose real path (links resolved) lies
    // below an allowed folder, components compared whole. Refuses relative paths.
    bool allows(const std::filesystem::path& path) const;

    // True when the place the path names lies below an allowed folder, judged without opening
    // anything, whatever lies there (a FIFO is never opened, so its writer is never released): the
    // path must be absolute, without "..", and its real path (links resolved) below an allowed folder,
    // components compared whole; a name that is not there at all is judged by its folder's real path,
    // a link that leads nowhere is refused. What lies at an allowed place is not looked at: the
    // caller opens it and judges the file it holds.
    bool covers(const std::filesystem::path& path) const;

    // True when `real`, a real path (absolute, no link, no "." or ".."; as read from an open
    // descriptor), lies below an allowed folder, components compared whole. Judged by its text alone:
    // nothing is looked up.
    bool holds(const std::filesystem::path& real) const;

    std::vector<std::filesystem::path> folders() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_folders;
};

} // namespace velmora
