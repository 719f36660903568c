/*
 * Reads zip archives through libzip: ZipArchive owns an open archive and the stdio buffer it is
 * read through, describes entries by index with decoded names and sizes, and opens an entry as a
 * ZipEntryReader. The reader streams an entry's uncompressed bytes and checks them against the
 * size the archive announces, failing when the data runs longer. Each type owns one libzip handle:
 * a move leaves the source's handle null, and the destructor or a move assignment releases
 * whatever handle it still holds.
 */
#include "takeout/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <zip.h>

#include "core/fs.h"
#include "core/lang.h"
#include "core/text.h"

namespace velmora {

// Names that are valid UTF-8 are kept as they are; any other name is read as code page 437, the
// zip format's default encoding when the UTF-8 flag is not set.
std::string decode_zip_name(std::string_view raw) {
    if (is_valid_utf8(raw))
        return std::string(raw);
    return decode_cp437(raw);
}

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)), m_announced(other.m_announced),
      m_delivered(other.m_delivered) {}

// The entry already held is closed before the other's is taken, so assigning over an open reader
// does not leak it; the self check keeps a self-move from closing its own file.
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
    if (this != &other) {
        if (m_file)
            zip_fclose(m_file);
        m_file = std::exchange(other.m_file, nullptr);
        m_announced = other.m_announced;
        m_delivered = other.m_delivered;
    }
    return *this;
}

ZipEntryReader::~ZipEntryReader() {
    if (m_file)
        zip_fclose(m_file);
}

Result<std::size_t> ZipEntryReader::read(char* buffer, std::size_t size) {
    if (!m_file)
        return fail("entry closed");
    // Ask for one byte beyond what is announced, so that an entry that runs on is caught.
    const std::uint64_t left = m_announced - m_delivered;
    // With 10 bytes announced and 4 delivered, a call with size 8192 asks for 6 into the buffer;
    // once all 10 are delivered, each call asks for 1 byte into `extra`, so the caller's buffer
    // never receives bytes past the announced size.
    const std::uint64_t ask = std::min<std::uint64_t>(size, left == 0 ? 1 : left);
    char extra = 0;
    char* target = left == 0 ? &extra : buffer;
    const zip_int64_t got = zip_fread(m_file, target, ask);
    if (got < 0)
        return fail(zip_file_strerror(m_file));
    // At the announced end, zero bytes is the normal end of the entry and returns 0; any byte read
    // there means the data is longer than its header says.
    if (left == 0) {
        if (got > 0)
            return fail(msg("L'entrée dépasse la taille annoncée par l'archive",
                            "The entry is longer than the archive announces"));
        return std::size_t{0};
    }
    m_delivered += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

// The buffer moves with the handle: the FILE inside libzip's source keeps pointing at it, and
// moving the unique_ptr keeps the buffer's address unchanged.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : m_zip(std::exchange(other.m_zip, nullptr)), m_buffer(std::move(other.m_buffer)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        if (m_zip)
            zip_discard(m_zip);
        m_zip = std::exchange(other.m_zip, nullptr);
        m_buffer = std::move(other.m_buffer);
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (m_zip)
        zip_discard(m_zip);
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
    // The archive is read through a buffer of our own: libzip reads its compressed data in small
    // pieces, each after a seek, which the buffer answers without a system call.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file)
        return fail(os_error_text(errno));
    auto buffer = std::make_unique<char[]>(kArchiveBuffer);
    // setvbuf must come before any read of the stream, and the buffer must outlive the FILE, which
    // is why ZipArchive keeps it.
    std::setvbuf(file, buffer.get(), _IOFBF, kArchiveBuffer);
    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length -1 take the whole file; from here on the source owns the file, so only
    // this failure path closes it by hand.
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // On failure the source stays with the caller, and freeing it also closes the file; on
        // success it belongs to the archive.
        zip_source_free(source); // closes the file
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    zip_error_fini(&error);
    return ZipArchive(archive, std::move(buffer));
}

std::uint64_t ZipArchive::entry_count() const {
    const zip_int64_t n = zip_get_num_entries(m_zip, 0);
    // A negative count, libzip's error answer, reads as no entries.
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntryInfo> ZipArchive::entry(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // ZIP_FL_ENC_RAW returns the name bytes as stored, so decode_zip_name does the decoding
    // instead of libzip.
    if (zip_stat_index(m_zip, index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !stat.name)
        return fail(zip_strerror(m_zip));
    ZipEntryInfo info;
    info.name = decode_zip_name(stat.name);
    // A size libzip does not know is reported as 0.
    info.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    return info;
}

Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // An entry without a known size is refused because the reader needs it for its overrun check.
    if (zip_stat_index(m_zip, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return fail(zip_strerror(m_zip));
    zip_file_t* file = zip_fopen_index(m_zip, index, 0);
    if (!file)
        return fail(zip_strerror(m_zip));
    return ZipEntryReader(file, stat.size);
}

} // namespace velmora
