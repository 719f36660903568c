/*
 * Reads EXIF out of files and memory for the date readers. HEIF goes through libheif:
 * visit_heif_exif takes the primary image's Exif metadata blocks, removes their offset prefix and
 * passes each decoded block to a visitor until one answers true. Other containers go through exiv2
 * with DescriptorIo, a read-only BasicIo. Like the libheif reader, it reads by offset from a
 * descriptor the caller opened once, so the two can read it one after the other without sharing a
 * file position. init_exiv2 runs before exiv2 is used.
 */
#include "media/exif_source.h"

#include "media/bytes.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <libheif/heif.h>
#include <sys/mman.h>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// An Exif block larger than this is not read (the format's own limit is 64 KiB per segment).
constexpr std::size_t kMaxHeifExif = 4 * 1024 * 1024;

// Owns the libheif context and, once visit_heif_exif sets it, the primary image handle, releasing
// the handle first. Copies are deleted so nothing is freed twice; a failed allocation leaves ctx
// null, and every user checks for that.
struct HeifContext {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* primary = nullptr;
    HeifContext() = default;
    HeifContext(const HeifContext&) = delete;
    HeifContext& operator=(const HeifContext&) = delete;
    ~HeifContext() {
        if (primary != nullptr)
            heif_image_handle_release(primary);
        if (ctx != nullptr)
            heif_context_free(ctx);
    }
};

// The block starts with the 4-byte offset of its TIFF header.
bool visit_heif_exif(HeifContext& heif, const ExifVisit& visit) {
    // The handle is kept in the wrapper so that its destructor releases it on every return path.
    if (heif.ctx == nullptr ||
        heif_context_get_primary_image_handle(heif.ctx, &heif.primary).code != heif_error_Ok)
        return false;
    const int count = heif_image_handle_get_number_of_metadata_blocks(heif.primary, "Exif");
    if (count <= 0)
        return false;
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    heif_image_handle_get_list_of_metadata_block_IDs(heif.primary, "Exif", ids.data(), count);
    for (heif_item_id id : ids) {
        const std::size_t size = heif_image_handle_get_metadata_size(heif.primary, id);
        // A block too short to hold its offset, or over 4 MiB, is passed over without allocating.
        if (size < 4 || size > kMaxHeifExif)
            continue;
        std::vector<unsigned char> block(size);
        if (heif_image_handle_get_metadata(heif.primary, id, block.data()).code != heif_error_Ok)
            continue;
        // Example: an offset of 0 puts the TIFF header at byte 4; if "Exif\0\0" sits there, the
        // header moves to byte 10.
        std::size_t tiff = 4 + std::size_t{be32(block.data())};
        if (tiff >= size)
            continue;
        // Some writers keep the "Exif\0\0" marker of a JPEG segment before the TIFF header.
        if (size - tiff >= 6 && std::memcmp(block.data() + tiff, "Exif\0\0", 6) == 0)
            tiff += 6;
        // A block exiv2 cannot decode is dropped and the next one tried; true comes back only when
        // the visitor accepts a block.
        try {
            Exiv2::ExifData exif;
            Exiv2::ExifParser::decode(exif, block.data() + tiff, static_cast<std::uint32_t>(size - tiff));
            if (visit(exif))
                return true;
        } catch (...) {
        }
    }
    return false;
}

// libheif's reads of an open file: at the reader's own position, through pread.
struct DescriptorReader {
    // size is the only bound libheif is given; position belongs to the reader alone, apart from
    // the descriptor's own offset.
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
};

// Version 1 of libheif's reader table: position, read, seek and the file-size wait, in that order.
const heif_reader kDescriptorReader = {
    1,
    [](void* user) -> std::int64_t {
        return static_cast<std::int64_t>(static_cast<DescriptorReader*>(user)->position);
    },
    [](void* data, std::size_t size, void* user) -> int {
        auto* reader = static_cast<DescriptorReader*>(user);
        const auto got = read_fd_at(reader->fd, reader->position, static_cast<char*>(data), size);
        // A short read is a failure, and the position does not move.
        if (!got || *got != size)
            return 1;
        reader->position += size;
        return 0;
    },
    [](std::int64_t position, void* user) -> int {
        // A seek past the end is accepted; the read there then fails.
        if (position < 0)
            return 1;
        static_cast<DescriptorReader*>(user)->position = static_cast<std::uint64_t>(position);
        return 0;
    },
    [](std::int64_t target, void* user) -> heif_reader_grow_status {
        // The file does not grow, so any target within its size counts as reached and any other as
        // beyond the end.
        return target >= 0 && static_cast<std::uint64_t>(target) <= static_cast<DescriptorReader*>(user)->size
                   ? heif_reader_grow_status_size_reached
                   : heif_reader_grow_status_size_beyond_eof;
    },
};

// exiv2's reads of an open file, read-only: at the object's own position through pread, and the
// mapping some containers ask for made from the same descriptor. The descriptor stays the caller's.
class DescriptorIo final : public Exiv2::BasicIo {
  public:
    // Keeps only the number of the caller's descriptor, so the OpenFile must outlive this object
    // and any exiv2 image built on it.
    DescriptorIo(const OpenFile& file, std::string name)
        : m_fd(file.fd.get()), m_size(file.size), m_name(std::move(name)) {}
    ~DescriptorIo() override { unmap(); }
    DescriptorIo(const DescriptorIo&) = delete;
    DescriptorIo& operator=(const DescriptorIo&) = delete;

    // The descriptor is already open, so opening only rewinds and clears the end and error flags.
    int open() override {
        m_position = 0;
        m_eof = false;
        m_error = 0;
        return 0;
    }
    int close() override { return unmap(); }
    // Writes change nothing and report 0 bytes.
    long write(const Exiv2::byte*, long) override { return 0; }
    long write(Exiv2::BasicIo&) override { return 0; }
    int putb(Exiv2::byte) override { return EOF; }
    // A short read shrinks the buffer's size to what arrived; a failed read throws, so exiv2 stops
    // instead of parsing an empty buffer.
    Exiv2::DataBuf read(long count) override {
        Exiv2::DataBuf buffer(count);
        buffer.size_ = read(buffer.pData_, count);
        if (m_error != 0)
            throw Exiv2::Error(Exiv2::kerInputDataReadFailed);
        return buffer;
    }
    // A failed pread sets the error flag and returns 0; a read shorter than asked marks the end of
    // the file.
    long read(Exiv2::byte* buffer, long count) override {
        if (count <= 0)
            return 0;
        const auto got =
            read_fd_at(m_fd, m_position, reinterpret_cast<char*>(buffer), static_cast<std::size_t>(count));
        if (!got) {
            m_error = 1;
            return 0;
        }
        m_position += *got;
        if (*got < static_cast<std::size_t>(count))
            m_eof = true;
        return static_cast<long>(*got);
    }
    int getb() override {
        Exiv2::byte b = 0;
        return read(&b, 1) == 1 ? b : EOF;
    }
    void transfer(Exiv2::BasicIo&) override {
        throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "transfer");
    }
    // beg counts from 0, cur from the own position and end from the size taken at construction. A
    // target before 0 is refused; one past the end is allowed and clears the end flag, so the next
    // read comes back short.
    int seek(long offset, Position from) override {
        std::int64_t base = 0;
        if (from == cur)
            base = static_cast<std::int64_t>(m_position);
        else if (from == end)
            base = static_cast<std::int64_t>(m_size);
        const std::int64_t target = base + offset;
        if (target < 0)
            return 1;
        m_position = static_cast<std::uint64_t>(target);
        m_eof = false;
        return 0;
    }
    // Any earlier mapping is released first, so at most one is held; an empty file gives null. The
    // mapping is private and read-only and covers the whole file.
    Exiv2::byte* mmap(bool writeable) override {
        if (writeable)
            throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "mmap");
        unmap();
        if (m_size == 0)
            return nullptr;
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(m_size), PROT_READ, MAP_PRIVATE, m_fd, 0);
        if (mapped == MAP_FAILED)
            throw Exiv2::Error(Exiv2::kerCallFailed, m_name, std::strerror(errno), "mmap");
        m_map = mapped;
        return static_cast<Exiv2::byte*>(mapped);
    }
    int munmap() override { return unmap(); }
    long tell() const override { return static_cast<long>(m_position); }
    std::size_t size() const override { return static_cast<std::size_t>(m_size); }
    bool isopen() const override { return true; }
    int error() const override { return m_error; }
    bool eof() const override { return m_eof; }
    std::string path() const override { return m_name; }

  private:
    int unmap() {
        int result = 0;
        if (m_map != nullptr)
            result = ::munmap(m_map, static_cast<std::size_t>(m_size));
        m_map = nullptr;
        return result;
    }

    int m_fd = -1;
    std::uint64_t m_size = 0;
    std::string m_name;
    std::uint64_t m_position = 0;
    bool m_eof = false;
    int m_error = 0;
    void* m_map = nullptr;
};

} // namespace

// Runs once per process, however many threads call it: it mutes exiv2's log, initialises its XMP
// parser and turns on its BMFF container support, which the HEIF fallback through exiv2 relies on.
void init_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
    });
}

// Only the major brand, the 4 bytes after the "ftyp" type, is compared; a HEIF brand listed only
// among the compatible brands does not count.
bool is_heif(std::span<const unsigned char> head) {
    if (head.size() < 12 || std::string_view(reinterpret_cast<const char*>(head.data()) + 4, 4) != "ftyp")
        return false;
    const std::string_view brand(reinterpret_cast<const char*>(head.data()) + 8, 4);
    for (std::string_view known : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif"})
        if (brand == known)
            return true;
    return false;
}

bool file_is_heif(const OpenFile& file) {
    std::array<unsigned char, 12> head{};
    // Reads by offset, leaving the descriptor's position as it was; a file shorter than 12 bytes
    // is not HEIF.
    const auto got = read_fd_at(file.fd.get(), 0, reinterpret_cast<char*>(head.data()), head.size());
    return got && *got == head.size() && is_heif(head);
}

Exiv2::Image::AutoPtr exiv2_image_of(const OpenFile& file, const fs::path& name) {
    // The image owns the new DescriptorIo, named by the path for exiv2's messages.
    return Exiv2::ImageFactory::open(Exiv2::BasicIo::AutoPtr(new DescriptorIo(file, name.string())));
}

bool heif_exif_of_file(const OpenFile& file, const ExifVisit& visit) {
    // Declared before the context, which reads through it until it is freed.
    DescriptorReader reader{file.fd.get(), file.size};
    HeifContext heif;
    // A context that could not be allocated, or a file libheif cannot parse, gives false, as does
    // a file with no Exif block the visitor accepts.
    if (heif.ctx == nullptr ||
        heif_context_read_from_reader(heif.ctx, &kDescriptorReader, &reader, nullptr).code != heif_error_Ok)
        return false;
    return visit_heif_exif(heif, visit);
}

bool heif_exif_of_memory(std::span<const unsigned char> bytes, const ExifVisit& visit) {
    HeifContext heif;
    // The bytes are not copied, so the span must stay valid until the context is freed when this
    // call returns.
    if (heif.ctx == nullptr ||
        heif_context_read_from_memory_without_copy(heif.ctx, bytes.data(), bytes.size(), nullptr).code !=
            heif_error_Ok)
        return false;
    return visit_heif_exif(heif, visit);
}

} // namespace velmora
