// Zip archives read through libzip: central directory order, ZIP64, stored and deflate entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

struct zip;
struct zip_file;

namespace velmora {

// One entry of the central directory. `name` is the stored name decoded as UTF-8 when its bytes are
// valid UTF-8, else as code page 437 (the zip format's default encoding).
struct ZipEntryInfo {
    std::string name;
    std::uint64_t size = 0; // uncompressed size recorded in the archive
    bool link = false;      // recorded by a Unix system as a symbolic link
};

// Reads the uncompressed bytes of one entry. Delivering more bytes than the entry announces is an
// error (a central directory that lies cannot fill the disk); libzip's CRC check reports damaged data
// at the end of the entry. Owned by one thread.
class ZipEntryReader {
  public:
    ZipEntryReader(ZipEntryReader&&) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
    ~ZipEntryReader();

    // Reads up to `size` bytes; 0 at the end of the entry. The error is the zip reader's text.
    Result<std::size_t> read(char* buffer, std::size_t size);

  private:
    friend class ZipArchive;
    ZipEntryReader(zip_file* file, std::uint64_t announced) : m_file(file), m_announced(announced) {}

    zip_file* m_file = nullptr;
    std::uint64_t m_announced = 0;
    std::uint64_t m_delivered = 0;
};

// An open archive (read only). Not safe for use by two threads at once: each copy worker opens its own.
class ZipArchive {
  public:
    // Opens the file and reads its central directory. The error is the zip reader's (or the OS's) text.
    static Result<ZipArchive> open(const std::filesystem::path& path);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    std::uint64_t entry_count() const;

    // The entry's name and recorded size; an error when its record cannot be read.
    Result<ZipEntryInfo> entry(std::uint64_t index) const;

    // A reader of the entry's uncompressed bytes. The error is the zip reader's text (a missing
    // password, an unsupported method, a damaged local header).
    Result<ZipEntryReader> open_entry(std::uint64_t index) const;

  private:
    explicit ZipArchive(zip* archive) : m_zip(archive) {}
    zip* m_zip = nullptr;
};

// The read buffer of an open archive's file: the archive is read in steps of this size.
inline constexpr std::size_t kArchiveBuffer = 256 * 1024;

// Decodes a stored entry name (see ZipEntryInfo).
std::string decode_zip_name(std::string_view raw);

} // namespace velmora
