// The content fingerprint and the fingerprint index (sync-index.txt in the data folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/real_dir.h"
#include "core/result.h"

namespace velmora {

// Reads up to `size` bytes into `buffer`; answers the number read (0 at the end of the content) or
// the reader's error text. The reader of a file on disk or of an opened ZIP entry.
using ReadFn = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The most content bytes that enter a fingerprint.
inline constexpr std::uint64_t kFingerprintPrefix = 1'048'576;

// "h:" + 64 lowercase hex digits of SHA-256 over the decimal digits of `stated_size` followed by the
// first min(content, 1 MiB) bytes that `read` yields, read in pieces of at most 64 KiB. A content
// shorter than stated is hashed as far as it goes. A read error is returned as it stands.
// Any thread; no shared state.
Result<std::string> content_fingerprint(const ReadFn& read, std::uint64_t stated_size);

// content_fingerprint of a file on disk with its size from the file's metadata, opened without
// waiting: a FIFO, a folder or a device is refused ("{} is not a regular file"); other errors are the
// operating system's text.
Result<std::string> file_fingerprint(const std::filesystem::path& file);

// content_fingerprint of a file already opened (its size as it was opened).
Result<std::string> opened_fingerprint(const OpenFile& opened);

// The keys backed up so far: content fingerprints ("h:...") and picked Google Photos item ids.
// One instance per job run; the keys appended by other instances after opening are not seen.
// contains() and insert() may be called from many threads at once.
class FingerprintIndex {
  public:
    // Loads the index file: lines end at LF (a CR before it is dropped), each line is trimmed of
    // white space and blank lines are skipped; a line that is not valid UTF-8 is skipped. A missing
    // or unreadable file gives an empty index; a read error keeps the keys read so far. Never fails.
    static FingerprintIndex open(std::filesystem::path index_file);

    FingerprintIndex(const FingerprintIndex&) = delete;
    FingerprintIndex& operator=(const FingerprintIndex&) = delete;

    // Exact, case-sensitive membership.
    bool contains(std::string_view key) const;

    // Adds the key; when it is new, creates the file's folder when missing and appends the key and
    // a line feed to the file in one write (a line feed is written first when the file does not end
    // with one). An empty key is ignored. A failed append is returned as the OS error text; the key
    // stays in the set for the life of this instance. Appends never interleave, also across
    // instances and processes.
    Result<void> insert(std::string_view key);

    const std::filesystem::path& path() const { return m_path; }
    std::size_t size() const;

  private:
    FingerprintIndex(std::filesystem::path path, std::unordered_set<std::string> keys)
        : m_path(std::move(path)), m_keys(std::move(keys)) {}

    std::filesystem::path m_path;
    mutable std::mutex m_mutex;
    std::unordered_set<std::string> m_keys;
};

// The index file of this system: sync-index.txt in the data folder.
std::filesystem::path fingerprint_index_path();

} // namespace velmora
