// Zip archives, read by this module alone: the central directory (ZIP64 included) is read once when the
// archive opens; entries are stored, deflated or bzip2-compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora {

// One entry of the central directory. `name` is the stored name decoded as UTF-8 when its bytes are
// valid UTF-8, else as code page 437 (the zip format's default encoding).
struct ZipEntryInfo {
    std::string name;
    std::uint64_t size = 0; // uncompressed size recorded in the archive
    bool link = false;      // recorded by a Unix system as a symbolic link
};

struct ZipArchiveFile;
struct ZipEntryStream;
struct ZipDirectory;

// Reads the uncompressed bytes of one entry. Delivering more bytes than the entry announces is an
// error (a central directory that lies cannot fill the disk); the CRC and the length are checked at
// the end of the entry, and damaged data is reported there. Owned by one thread.
class ZipEntryReader {
  public:
    ZipEntryReader(ZipEntryReader&&) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
    ~ZipEntryReader();

    // Reads up to `size` bytes; 0 at the end of the entry.
    Result<std::size_t> read(char* buffer, std::size_t size);

  private:
    friend class ZipArchive;
    explicit ZipEntryReader(std::unique_ptr<ZipEntryStream> stream);

    std::unique_ptr<ZipEntryStream> m_stream;
};

// An open archive (read only). Not safe for use by two threads at once: each copy worker opens its own.
class ZipArchive {
  public:
    // Opens the file and reads its central directory, in time and memory in proportion to the
    // directory (at most kMaxZipDirectory bytes): the entries' names and records, read through a 1 MiB
    // window. An archive whose records do not fit the file or one another is refused.
    static Result<ZipArchive> open(const std::filesystem::path& path);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    std::uint64_t entry_count() const;

    // The entry's name and recorded size; an error for an index past the end.
    Result<ZipEntryInfo> entry(std::uint64_t index) const;

    // The entry's decoded name and recorded size without a copy, for an index below entry_count();
    // the name stays valid while the archive does.
    std::string_view entry_name(std::uint64_t index) const;
    std::uint64_t entry_size(std::uint64_t index) const;

    // A reader of the entry's uncompressed bytes. The error names the cause (an encrypted entry, an
    // unsupported method, a damaged local header).
    Result<ZipEntryReader> open_entry(std::uint64_t index) const;

  private:
    ZipArchive(std::shared_ptr<ZipArchiveFile> file, std::shared_ptr<const ZipDirectory> directory);

    std::shared_ptr<ZipArchiveFile> m_file;
    std::shared_ptr<const ZipDirectory> m_directory;
};

// The read buffer of an open archive's file: the archive is read in steps of this size.
inline constexpr std::size_t kArchiveBuffer = 256 * 1024;

// The largest central directory read (about 2.5 million entries of ordinary names).
inline constexpr std::uint64_t kMaxZipDirectory = std::uint64_t{256} << 20;

// Decodes a stored entry name (see ZipEntryInfo).
std::string decode_zip_name(std::string_view raw);

} // namespace velmora
